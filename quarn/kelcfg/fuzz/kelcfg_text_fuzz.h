// One fuzz case of the store's text functions with a set: the input is a
// store content and the section path, key and value of one set. The set runs
// the edits a KelCfgSetString makes (sections with their parents, then the key
// line), and what it produced is checked: the header stays, a lookup finds
// the value just set, a content the independent checker called sound stays
// sound, and the index of a content answers every lookup as the line by line
// scan does. Shared by the libFuzzer target and the bounded mutation test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quarn/kelcfg/kelcfg_text.h"
#include "quarn/kelcfg/tests/kelcfg_check.h"

namespace kelcfg_fuzz {

// Input layout: byte 0 flags (bit 0: put the store header in front), bytes
// 1-3 the lengths of section, key and value, then those texts, then the content.
inline std::string MakeTextFuzzInput(bool header, std::string_view section, std::string_view key,
                                     std::string_view value, std::string_view content) {
    std::string in;
    in.push_back(static_cast<char>(header ? 1 : 0));
    in.push_back(static_cast<char>(section.size()));
    in.push_back(static_cast<char>(key.size()));
    in.push_back(static_cast<char>(value.size()));
    in.append(section).append(key).append(value).append(content);
    return in;
}

// Runs one case; false (failure says why) when a result breaks a rule.
inline bool KelCfgTextFuzzOne(const std::uint8_t* data, std::size_t size, std::string* failure) {
    auto fail = [failure](const std::string& why) {
        if (failure != nullptr) *failure = why;
        return false;
    };
    if (size < 4) return true;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    std::size_t at = 4;
    auto take = [&](std::size_t n) {
        const std::string_view part = in.substr(std::min(at, in.size()), n);
        at += part.size();
        return part;
    };
    const std::string_view rawSection = take(static_cast<std::uint8_t>(in[1]));
    const std::string_view rawKey = take(static_cast<std::uint8_t>(in[2]));
    std::string value(take(static_cast<std::uint8_t>(in[3])));
    std::string content = (in[0] & 1) != 0 ? std::string(kelcfg::kHeaderLine) : std::string();
    content.append(in.substr(std::min(at, in.size())));

    // What the reading side does with any content.
    std::size_t headerEnd = 0;
    const bool headerOk = kelcfg::CheckHeader(content, headerEnd) == KEL_OK;
    for (const kelcfg::Line& line : kelcfg::SplitLines(content)) {
        if (kelcfg::ClassifyLine(line.text) == kelcfg::LineClass::Key) kelcfg::ParseKeyLine(line.text);
    }
    const std::string section = kelcfg::NormaliseSection(rawSection);
    const std::string key = kelcfg::NormaliseKey(rawKey);
    // The index answers as the scan: the section alone, and the key in it.
    auto indexAgrees = [&section, &key](std::string_view body) {
        kelcfg::MemoryLineReader all(body);
        const kelcfg::LookupIndex index(all);
        for (const std::string_view asked : {std::string_view(key), std::string_view()}) {
            kelcfg::MemoryLineReader reader(body);
            const kelcfg::Lookup scanned = kelcfg::LookupIn(reader, section, asked);
            const kelcfg::Lookup indexed = index.Find(section, asked);
            if (scanned.result != indexed.result || scanned.kind != indexed.kind || scanned.value != indexed.value)
                return false;
        }
        return true;
    };
    if (headerOk && !indexAgrees(std::string_view(content).substr(headerEnd)))
        return fail("the index answers otherwise than the scan");

    // The set, as the accessor makes it: refused names and values never reach the text.
    if (key.empty() || section.size() + 1 + key.size() >= 1024) return true;
    std::string cleaned;
    for (char c : value) {
        if (c != '\r' && c != '\n' && c != '\0') cleaned.push_back(c);
    }
    const std::string line = kelcfg::BuildKeyLine(key, KELCFG_KIND_STR0, cleaned, false);
    if (line.size() > kelcfg::kMaxLine) return true;
    const bool soundBefore = kelcfg_test::CheckStoreText(content).error.empty();
    std::string edited = content;
    bool added = false, set = false;
    if (kelcfg::EditAddSections(edited, section, added) != KEL_OK) {
        if (edited != content) return fail("a failed section edit changed the content");
        return true;
    }
    const KelErr setResult = kelcfg::EditSetKey(edited, section, key, line, false, set);
    if (setResult != KEL_OK) return fail("set after the sections were added gave " + std::to_string(setResult));
    if (kelcfg::CheckHeader(edited, headerEnd) != KEL_OK) return fail("the header went");
    kelcfg::MemoryLineReader reader(std::string_view(edited).substr(headerEnd));
    const kelcfg::Lookup found = kelcfg::LookupIn(reader, section, key);
    if (found.result != KEL_OK || found.kind != KELCFG_KIND_STR0 || found.value != cleaned)
        return fail("the value set is not what a lookup finds (result " + std::to_string(found.result) + ")");
    if (!indexAgrees(std::string_view(edited).substr(headerEnd)))
        return fail("the index of the edited content answers otherwise than the scan");
    if (soundBefore) {
        const std::string error = kelcfg_test::CheckStoreText(edited).error;
        if (!error.empty()) return fail("a sound store became unsound: " + error);
    }
    // A default never replaces the value just set.
    std::string again = edited;
    bool changed = false;
    const std::string fallback = kelcfg::BuildKeyLine(key, KELCFG_KIND_STR0, "default", true);
    if (kelcfg::EditSetKey(again, section, key, fallback, true, changed) != KEL_OK)
        return fail("a default set failed");
    if (!cleaned.empty() && (changed || again != edited)) return fail("a default replaced a value");
    return true;
}

}  // namespace kelcfg_fuzz
