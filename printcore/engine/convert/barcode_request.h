// Barcode requests: the barcode options of the maker's "KOVBCD;" sequence,
// and how a parsed barcode request plus those options becomes the barcode
// field data of the label model (and from there the Kel code block).
// PrintcorePrintBarcode (the export) builds the UPOS barcode sequence and
// prints it through PrintcorePrintNormal.
#pragma once

#include <cstdint>

#include "printcore/engine/convert/esc_parser.h"
#include "printcore/engine/core/engine_instance.h"
#include "quarn/qn_string.h"

class CKelLayFieldCodeData;

// Field rotations of the label model for the angles in degrees.
constexpr std::int8_t PRINTCORE_ROTATION_90 = 2;
constexpr std::int8_t PRINTCORE_ROTATION_180 = 4;
constexpr std::int8_t PRINTCORE_ROTATION_270 = 8;

// Applies the options of an option text ("KEY=VALUE;...") to the instance,
// until the text ends or a pair is malformed (then 106, which callers do
// not pass on). Unknown keys are skipped. work is scratch space.
std::int32_t PrintcoreParseBarcodeOptions(CQnString& work, const CQnString& options, PrintcoreInstance& instance);
// The field angle of an "ANGLE=" value in degrees: 90, 180, 270 give the
// rotations 2, 4, 8, "0" and "DEFAULT" no rotation; false (angle kept) for
// other values.
bool PrintcoreAngleFromDegrees(const CQnString& value, std::int8_t& angle);

// Fills the barcode field data from the request and the instance's
// options. 0, or 101 for a handle that names no instance.
std::int32_t PrintcoreBuildCodeFieldData(CKelLayFieldCodeData& data, const PrintcoreBarcodeRequest& request,
                                         std::uint32_t* insthdl, CQnString& errorText);

// The symbology's name in messages ("EAN-13", "Code 128"), by its Kel code type.
const char* PrintcoreBarcodeName(std::int16_t codeType);

// Why a symbology is refused, said after the refusal's text: its name and
// UPOS number, and where it prints instead, or that neither PrintBarcode
// nor the barcode sequence prints it and which numbers the refusing road
// prints (fromSequence: the sequence ESC|#R refuses it, else PrintBarcode).
CQnString PrintcoreSymbologyRefusal(std::int32_t symbology, bool fromSequence);

// Checks the request's data against the symbology the field data was built
// for, before anything is drawn: 0, or 106 with a message naming the
// symbology and what is wrong (the character and its position, or the
// length it needs). Data is never cut to fit.
std::int32_t PrintcoreCheckBarcodeData(const PrintcoreBarcodeRequest& request, const CKelLayFieldCodeData& data,
                                       CQnString& message);

// The largest bar height a barcode sequence may ask for, in dots.
constexpr std::int32_t PRINTCORE_BARCODE_HEIGHT_MAX = 32765;
