// An independent reader of store files for tests: it knows the format only
// from its rules (header, CR LF, sorted section headers with parents, key
// lines "key==TYPE:value") and shares no code with the store.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kelcfg_test {

struct CheckedStore {
    std::string error;  // empty when the file is sound
    std::vector<std::string> sections;
    std::map<std::string, std::map<std::string, std::string>> values;  // section -> key -> "TYPE:value"
};

inline CheckedStore CheckStoreText(const std::string& text) {
    static const char* const kTypes[] = {"UI08", "UI16", "UI32", "UI64", "I008", "I016",
                                         "I032", "I064", "BOOL", "STR0", "KEY0"};
    CheckedStore out;
    const std::string header = "# KELCFG VERSION 1.00#\r\n";
    if (text.compare(0, header.size(), header) != 0) {
        out.error = "header";
        return out;
    }
    std::size_t pos = header.size();
    std::string current;
    while (pos < text.size()) {
        const std::size_t crlf = text.find("\r\n", pos);
        if (crlf == std::string::npos) {
            out.error = "line without CR LF at " + std::to_string(pos);
            return out;
        }
        const std::string line = text.substr(pos, crlf - pos);
        pos = crlf + 2;
        if (line.find_first_of("\r\n") != std::string::npos) {
            out.error = "bare CR or LF in: " + line;
            return out;
        }
        if (line.size() > 1023) {
            out.error = "line too long";
            return out;
        }
        if (!line.empty() && line.front() == '(') {
            // The library's rule: exactly one "(" and one ")" and at least one
            // "/" make a header; any other line starting with "(" is not one.
            // The store writes the header last on its line, path ending in "/".
            std::size_t opens = 0, closes = 0, slashes = 0;
            for (char c : line) {
                opens += c == '(';
                closes += c == ')';
                slashes += c == '/';
            }
            if (opens != 1 || closes != 1 || slashes == 0 || line.back() != ')' || line.size() < 3 ||
                line[line.size() - 2] != '/') {
                out.error = "bad header line: " + line;
                return out;
            }
            current = line.substr(1, line.size() - 2);
            if (!out.sections.empty() && !(out.sections.back() < current)) {
                out.error = "sections out of order: " + out.sections.back() + " then " + current;
                return out;
            }
            // Every parent must stand before its child.
            for (std::size_t slash = current.find('/'); slash + 1 < current.size();
                 slash = current.find('/', slash + 1)) {
                const std::string parent = current.substr(0, slash + 1);
                bool seen = false;
                for (const std::string& s : out.sections) seen = seen || s == parent;
                if (!seen) {
                    out.error = "missing parent " + parent;
                    return out;
                }
            }
            out.sections.push_back(current);
            continue;
        }
        const std::size_t eq = line.find("==");
        if (eq == std::string::npos || eq == 0 || line.size() < eq + 7 || line[eq + 6] != ':') {
            out.error = "bad key line: " + line;
            return out;
        }
        const std::string type = line.substr(eq + 2, 4);
        bool known = false;
        for (const char* t : kTypes) known = known || type == t;
        if (!known || current.empty()) {
            out.error = "bad type or key outside a section: " + line;
            return out;
        }
        const std::string key = line.substr(0, eq);
        if (out.values[current].count(key) != 0) {
            out.error = "duplicate key " + key;
            return out;
        }
        out.values[current][key] = line.substr(eq + 2);
    }
    return out;
}

}  // namespace kelcfg_test
