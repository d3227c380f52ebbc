// STR: the length of a UTF-8 sequence from its lead byte. It stands in
// kel/base because kel/sys counts the characters of the kovhal version text
// with it and kel/str stands above kel/sys; the rest of the UTF-8 walk is
// kel/str's (kel/str/str.h).
#pragma once

// Length of the sequence from its lead byte (the table: 1..6).
int StrChrLenUtf8(const char* p);
