// The receipt the benchmarks print: 40 article lines of 44 characters, a
// heading in bold and centred, a double-size total and a Code 128 symbol.
#pragma once

#include <cstdio>
#include <string>

namespace printcore_bench {

inline std::string Receipt() {
    // 44 characters a line (the font of that width class), as receipts usually are.
    std::string r = "\x1b|*9EKOVCPL;44\x1b|cA\x1b|bCKORVANE MARKET\x1b|!bC\n\x1b|cAMain Street 1\n\n";
    for (int i = 1; i <= 40; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "Article %02d  Qty %d  ..........  %3d.%02d EUR\n", i, i % 4 + 1, i * 3,
                      i * 7 % 100);
        r += line;
    }
    r += "\x1b|2CTOTAL    1234.56 EUR\x1b|1C\n\n";
    const std::string data = "KOV-2024-000042";
    const std::string head = "Rs110h80w2a-2t-13d";
    r += "\x1b|*" + std::to_string(head.size() + data.size()) + head + data + "e";
    r += "\x1b|cAThank you\n";
    return r;
}

}  // namespace printcore_bench
