#!/usr/bin/python3
"""check-layers on small planted trees: which includes it lets through."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-layers")

# (including file, include line, passes)
CASES = [
    ("quarn/qn_a.cpp", '#include "kel/mem/mem.h"', True),
    ("kel/mem/mem.cpp", '#include "quarn/qn_string.h"', False),
    ("kel/mem/mem.cpp", "#include <quarn/qn_string.h>", False),
    ("kel/mem/mem.cpp", '  #  include "quarn/qn_string.h"', False),
    ("printcore/engine/core/a.cpp", '#include "../../../printgate/zmq_server.h"', False),
    ("printcore/device/a.cpp", '#include "printcore/engine/core/b.h"', False),
    ("printcore/engine/core/a.cpp", '#include "printcore/device/kovlineprn.h"', True),
    ("printcore/device/kovlineprn.cpp", '#include "printcore/device/gebe/kovgebe.h"', False),
    ("printcore/device/r5/kovr5.cpp", '#include "printcore/device/lineprinter/kovlp.h"', True),
    ("printcore/device/virtual/a.cpp", '#include "printcore/device/kovlineprn_backend.h"', True),
    ("printcore/device/backends/a.cpp", '#include "printcore/device/bixolon/kovbixolon.h"', True),
    ("printcore/device/tests/a_test.cpp", '#include "printcore/device/virtual/kovvirtual.h"', True),
    ("printcore/engine/core/a.cpp", '#include "printcore/device/epson/kovepson.h"', False),
    ("platform/com/com.cpp", '#include "kel/mem/mem.h"', False),
    ("sim/kovhal/a.cpp", '#include "platform/ipc/ipc.h"', True),
    ("sim/kovhal/a.cpp", '#include "quarn/qn_string.h"', False),
    ("sim/lineprinter/a.cpp", '#include "kel/mem/mem.h"', False),
    ("sim/r5/a.cpp", '#include "printcore/device/kovlineprn.h"', False),
    ("platform/usb/usb.cpp", '#include "sim/lineprinter/lineprinter_sim.h"', False),
    ("kel/sys/sys.cpp", '#include "sim/kovhal/kovhal_state.h"', False),
    ("kel/sys/tests/sys_test.cpp", '#include "sim/kovhal/kovhal_state.h"', True),
    ("printcore/device/r5/r5_bench.cpp", '#include "sim/r5/r5_sim.h"', True),
    ("printgate/request_handlers.cpp", '#include "drawerhub/drawer_library.h"', False),
    ("drawerhub/drawer_pipe_client.h", '#include "printcore/device/basecom/pipecomw32.h"', True),
    ("drawerhub/drawer_library.cpp", '#include "printcore/engine/core/b.h"', False),
    ("printerctl/client/c.cpp", '#include "printgate/protocol/uposprinter.pb.h"', True),
    ("printerctl/client/c.h", '#include "printgate/protocol/printer_commands.h"', True),
    ("printgate/protocol/printer_commands.h", '#include "printgate/request_handlers.h"', False),
    ("printerctl/client/c.cpp", '#include "printgate/zmq_server.h"', False),
    ("printerctl/client/c.cpp", '#include "kel/mem/mem.h"', False),
    ("oposkit/text.h", '#include "printerctl/ctl/pos_printer_control.h"', False),
    ("oposkit/text.h", '#include "drawerctl/ctl/cash_drawer_control.h"', False),
    ("oposkit/text.cpp", '#include "platform/com/com_types.h"', True),
    ("drawerctl/ctl/a.cpp", '#include "oposkit/opos_codes.h"', True),
    ("printerctl/ctl/a.cpp", '#include "oposkit/opos_control_base.h"', True),
    ("drawerctl/ctl/a.cpp", '#include "printerctl/common/pos_printer_ids.h"', False),
    ("drawerctl/ctl/a.cpp", '#include "printerctl/ctl/pos_printer_control.h"', False),
    ("printerctl/ctl/a.cpp", '#include "drawerctl/ctl/cash_drawer_control.h"', False),
    ("drawerctl/ctl/a.cpp", '#include "drawerhub/drawerhub_settings.h"', False),
    ("drawerctl/client/c.cpp", '#include "printgate/protocol/uposprinter.pb.h"', False),
    ("drawerctl/client/c.cpp", '#include "drawerhub/protocol/cash_drawer_commands.h"', True),
    ("drawerctl/client/c.cpp", '#include "drawerhub/request_handlers.h"', False),
    ("drawerhub/protocol/list.h", '#include "drawerhub/drawer_library.h"', False),
    ("tools/oposprint/a.cpp", '#include "printgate/printgate_engine.h"', True),
    ("kel/font/tests/a.cpp", '#include "tools/fontgen/table.h"', False),
    # Inside kel: every module stands on kel/base, kel/init on every module.
    ("kel/sys/sys.cpp", '#include "kel/base/kel_base.h"', True),
    ("kel/sys/sys.cpp", '#include "kel/init/kel_init.h"', False),
    ("kel/code/code_registry.cpp", '#include "../init/kel_init.h"', False),
    ("kel/base/kel_paths.cpp", '#include "kel/fs/fs.h"', False),
    ("kel/base/kel_args.cpp", '#include "kel/init/kel_init.h"', False),
    ("kel/base/kel_paths.cpp", '#include "platform/folders/folders.h"', True),
    ("kel/init/kel_init.cpp", '#include "kel/sys/sys.h"', True),
    ("kel/sys/tests/sys_test.cpp", '#include "kel/init/kel_init.h"', True),
    ("kel/base/tests/a_test.cpp", '#include "kel/trace/trace.h"', True),
    ("quarn/qn_library.cpp", '#include "kel/base/kel_base.h"', True),
    ("printcore/engine/core/engine_start.cpp", '#include "kel/init/kel_init.h"', True),
    # The floors of the base modules: a module includes the floors below its
    # own, never one above nor one beside it; the rendering modules stand on
    # them all.
    ("kel/tas/tas_task.cpp", '#include "kel/log/log.h"', False),
    ("kel/tas/tas_sync.cpp", '#include "kel/trace/trace.h"', False),
    ("kel/tas/tas_task.cpp", '#include "kel/base/kel_hooks.h"', True),
    ("kel/trace/trace.cpp", '#include "kel/tas/tas.h"', True),
    ("kel/trace/trace.cpp", '#include "kel/sys/sys.h"', False),
    ("kel/pers/pers.cpp", '#include "kel/fs/fs.h"', False),
    ("kel/sys/sys.cpp", '#include "kel/pers/pers.h"', True),
    ("kel/sys/sys.cpp", '#include "kel/log/log.h"', False),
    ("kel/log/log.cpp", '#include "kel/sys/sys.h"', True),
    ("kel/log/log.cpp", '#include "kel/ton/ton.h"', False),
    ("kel/fs/fs.cpp", '#include "kel/log/log.h"', True),
    # The former knot: intl < str < mem < util < text, the clock (uhr) and
    # the code pages below them; each of its old circles is cut.
    ("kel/str/str_printf.cpp", '#include "kel/intl/intl.h"', True),
    ("kel/intl/intl.cpp", '#include "kel/text/text.h"', False),
    ("kel/intl/intl.cpp", '#include "kel/str/str.h"', False),
    ("kel/text/text.cpp", '#include "kel/str/str.h"', True),
    ("kel/str/str.cpp", '#include "kel/text/text.h"', False),
    ("kel/str/str.cpp", '#include "kel/util/util.h"', False),
    ("kel/str/str.cpp", '#include "kel/codepages/codepages.h"', True),
    ("kel/str/str_printf.cpp", '#include "kel/uhr/uhr.h"', True),
    ("kel/mem/mem_report.cpp", '#include "kel/str/str.h"', True),
    ("kel/str/str.cpp", '#include "kel/mem/mem.h"', False),
    ("kel/mem/mem.cpp", '#include "kel/uhr/uhr.h"', True),
    ("kel/uhr/uhr.cpp", '#include "kel/mem/mem.h"', False),
    ("kel/util/util.cpp", '#include "kel/mem/mem.h"', True),
    ("kel/mem/mem.cpp", '#include "kel/util/util.h"', False),
    ("kel/text/text_bits.cpp", '#include "kel/util/util.h"', True),
    ("kel/util/util.cpp", '#include "kel/text/text.h"', False),
    ("kel/codepages/codepages.cpp", '#include "kel/util/util.h"', False),
    ("kel/codepages/codepages.cpp", '#include "kel/trace/trace.h"', True),
    ("kel/util/util.cpp", '#include "kel/tcp/tcp.h"', False),
    ("kel/dgram/dgram.cpp", '#include "kel/tcp/tcp.h"', True),
    ("kel/tcp/tcp.cpp", '#include "kel/dgram/dgram.h"', False),
    ("kel/mem/mem.cpp", '#include "kel/gr/gr.h"', False),
    ("kel/gr/gr_dev.cpp", '#include "kel/dgram/dgram.h"', True),
    ("kel/tas/tests/tas_test.cpp", '#include "kel/log/log.h"', True),
    # Inside platform: the other services < platform/registry < platform/com.
    ("platform/registry/registry.cpp", '#include "platform/com/com_types.h"', False),
    ("platform/registry/registry.cpp", '#include "platform/utf16/utf16.h"', True),
    ("platform/com/activation.cpp", '#include "platform/registry/registry.h"', True),
    ("platform/utf16/utf16.cpp", '#include "platform/com/com_types.h"', False),
    ("platform/ipc/ipc.cpp", '#include "platform/registry/registry.h"', False),
    ("printerctl/ctl/a.cpp", '#include "platform/com/activation.h"', True),
    ("kel/mem/mem.cpp", '#include "mem_pool.h"', True),
    ("kel/mem/mem.cpp", "#include <gtest/gtest.h>", True),
]


def plant(root, source, line):
    for path in (source, "printgate/zmq_server.h", "kel/mem/mem_pool.h", "kel/init/kel_init.h"):
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "a", encoding="utf-8") as out:
            out.write("// first line\n" + (line + "\n" if path == source else ""))


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        for source, line, passes in CASES:
            with self.subTest(source=source, line=line), tempfile.TemporaryDirectory() as root:
                plant(root, source, line)
                run = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
                self.assertEqual(run.returncode, 0 if passes else 1, run.stdout + run.stderr)
                if not passes:
                    self.assertIn(source + ":2:", run.stdout)

    def test_an_upward_include_inside_kel_names_both_floors(self):
        with tempfile.TemporaryDirectory() as root:
            plant(root, "kel/tas/tas_task.cpp", '#include "kel/log/log.h"')
            run = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            self.assertEqual(run.stdout.splitlines(),
                             ["kel/tas/tas_task.cpp:2: kel/tas may not include kel/log/log.h (kel/log); "
                              "it reaches kel/base, kel/tas, platform, platform/com, platform/registry"])

    def test_every_fault_is_listed(self):
        with tempfile.TemporaryDirectory() as root:
            plant(root, "kel/a.cpp", '#include "quarn/b.h"\n#include "printgate/c.h"')
            plant(root, "platform/d.cpp", '#include "kel/e.h"')
            run = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            self.assertEqual(sorted(line.split(": ")[0] for line in run.stdout.splitlines()),
                             ["kel/a.cpp:2", "kel/a.cpp:3", "platform/d.cpp:2"])


if __name__ == "__main__":
    unittest.main()
