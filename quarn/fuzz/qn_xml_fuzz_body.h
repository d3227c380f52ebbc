// One fuzz input through the XML document model: written to "in.xml" in
// `folder`, parsed, every node and attribute walked, searched and dumped, the
// tree changed (attributes, children, content, names, namespaces, a
// deletion), saved to "out.xml" in its own encoding and in UTF-8, and the
// UTF-8 copy read back. Shared by the libFuzzer target
// (clang builds) and the bounded mutation test of quarn_xml_tests (every build).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "quarn/qn_xml.h"

enum class QnXmlFuzzOutcome {
    kNotParsed,            // not well-formed (or the input could not be written)
    kParsed,               // parsed; no root element or not saved
    kRoundTrip,            // changed, saved and read back
    kSavedCopyUnreadable,  // saved, but the saved copy does not parse: a fault
};

QnXmlFuzzOutcome QnXmlFuzzDocument(CQnXmlDomParser& parser, const std::string& folder, const std::uint8_t* data,
                                   std::size_t size);
