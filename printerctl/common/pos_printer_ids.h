// Every GUID of the POS-printer module, fixed once: the two classes, the type
// library, the control's interfaces and dispinterface, the service object's
// interface and dispinterface. The two utility interfaces share their ids
// with the cash-drawer control (utility_interfaces.h).
#pragma once

#include "oposkit/opos_events.h"
#include "oposkit/utility_interfaces.h"

namespace printerctl {

using oposkit::IID_IKOV_ControlUtilityFunctions;
using oposkit::IID_IKOV_ServiceUtilityFunctions;
using oposkit::IKOV_ServiceUtilityFunctions;

// {30558C94-82DB-4B53-87B9-8FA6F47F0030}: the class OPOSPOSPrinter (the control).
constexpr kov::com::CLSID CLSID_OPOSPOSPrinter = {0x30558C94, 0x82DB, 0x4B53, {0x87, 0xB9, 0x8F, 0xA6, 0xF4, 0x7F, 0x00, 0x30}};
// {DDC19D93-306C-4F43-A467-F117C4FB14AE}: the class KPOSPrinterSO (the service object).
constexpr kov::com::CLSID CLSID_KPOSPrinterSO = {0xDDC19D93, 0x306C, 0x4F43, {0xA4, 0x67, 0xF1, 0x17, 0xC4, 0xFB, 0x14, 0xAE}};
// {9C9ADB85-ABE6-4152-836C-E5D9DFCC3341}: the type library OposPOSPrinterLib.
constexpr kov::com::GUID LIBID_OposPOSPrinterLib = {0x9C9ADB85, 0xABE6, 0x4152, {0x83, 0x6C, 0xE5, 0xD9, 0xDF, 0xCC, 0x33, 0x41}};

// _IOPOSPOSPrinterEvents: the id an application's sink knows (oposkit/opos_events.h, installed).
using opos::DIID__IOPOSPOSPrinterEvents;
// {EE24BC11-779E-40CC-8EA0-DB118884A0A6}
constexpr kov::com::IID IID_IOPOSPOSPrinter = {0xEE24BC11, 0x779E, 0x40CC, {0x8E, 0xA0, 0xDB, 0x11, 0x88, 0x84, 0xA0, 0xA6}};
// {27D7D31E-4AE4-48C7-94E4-AC58A89EDEB7}
constexpr kov::com::IID IID_IOPOSPOSPrinter_1_13 = {0x27D7D31E, 0x4AE4, 0x48C7, {0x94, 0xE4, 0xAC, 0x58, 0xA8, 0x9E, 0xDE, 0xB7}};
// {5C7BC389-B479-4C0F-8BF7-D0ED8FF7D020}
constexpr kov::com::IID IID_IOPOSPOSPrinter_1_10 = {0x5C7BC389, 0xB479, 0x4C0F, {0x8B, 0xF7, 0xD0, 0xED, 0x8F, 0xF7, 0xD0, 0x20}};
// {E2071AD8-F2A3-4949-8C14-856B3C004409}: the hidden copy of 1.10 kept for old clients.
constexpr kov::com::IID IID_IOPOSPOSPrinter_1_10_zz = {0xE2071AD8, 0xF2A3, 0x4949, {0x8C, 0x14, 0x85, 0x6B, 0x3C, 0x00, 0x44, 0x09}};
// {EB39E324-485B-4622-896A-2F9332A4E13B}
constexpr kov::com::IID IID_IOPOSPOSPrinter_1_9 = {0xEB39E324, 0x485B, 0x4622, {0x89, 0x6A, 0x2F, 0x93, 0x32, 0xA4, 0xE1, 0x3B}};
// {F4696A6E-CA57-40C4-854F-4DC415CCA9D4}
constexpr kov::com::IID IID_IOPOSPOSPrinter_1_8 = {0xF4696A6E, 0xCA57, 0x40C4, {0x85, 0x4F, 0x4D, 0xC4, 0x15, 0xCC, 0xA9, 0xD4}};
// {FC1DEC9E-93A2-40C5-8E74-6029F86F694C}
constexpr kov::com::IID IID_IOPOSPOSPrinter_1_7 = {0xFC1DEC9E, 0x93A2, 0x40C5, {0x8E, 0x74, 0x60, 0x29, 0xF8, 0x6F, 0x69, 0x4C}};
// {1F9918D6-CF19-4579-98DF-F1BE705448BB}
constexpr kov::com::IID IID_IOPOSPOSPrinter_1_5 = {0x1F9918D6, 0xCF19, 0x4579, {0x98, 0xDF, 0xF1, 0xBE, 0x70, 0x54, 0x48, 0xBB}};

// {F0C55EF8-8358-4285-B83F-95890FC52E9B}
constexpr kov::com::IID IID_IKPOSPrinterSO = {0xF0C55EF8, 0x8358, 0x4285, {0xB8, 0x3F, 0x95, 0x89, 0x0F, 0xC5, 0x2E, 0x9B}};
// {68E0482B-4EC4-4B4A-A468-E63D58B69F55}
constexpr kov::com::IID DIID__IKPOSPrinterSOEvents = {0x68E0482B, 0x4EC4, 0x4B4A, {0xA4, 0x68, 0xE6, 0x3D, 0x58, 0xB6, 0x9F, 0x55}};

}  // namespace printerctl
