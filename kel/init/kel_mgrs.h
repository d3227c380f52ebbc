// The modules whose start and stop functions KelInitEx and KelExit call
// directly, gathered in one place for the start-up code.
#pragma once

#include "kel/dgram/dgram.h"  // DgramMgrInit, DgramMgrExit
#include "kel/fs/fs.h"        // FsMgrInit, FsMgrExit
#include "kel/intl/intl.h"    // IntlStatusInit, IntlStatusExit
#include "kel/log/log.h"      // LogStatusInit, LogStatusExit
#include "kel/mem/mem.h"      // MemCreate, MemExit
#include "kel/pers/pers.h"    // PersMgrInit, PersMgrExit, SysAppMagicSet
#include "kel/rsc/rsc.h"      // RscMgrInit, RscFreeAll
#include "kel/str/str.h"      // StrStatusInit, StrStatusExit
#include "kel/sys/sys.h"      // SysMgrInit, SysMgrExit, magic, SRAM match, reset
#include "kel/tas/tas.h"      // TasMgrInit, TasMgrExit, TasReport
#include "kel/tcp/tcp.h"      // TcpMgrInit, TcpMgrExit
#include "kel/text/text.h"    // TextStatusInit, TextStatusExit
#include "kel/trace/trace.h"  // TraceInit, TraceExit, TraceTasEnable, TraceTasDisable, TraceL4c*
#include "kel/uhr/uhr.h"     // UhrMgrInit, UhrMgrExit
#include "kel/util/util.h"    // UtilStatusInit, UtilStatusExit
