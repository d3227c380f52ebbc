// Result codes shared by the framework's classes: 0 is success, every failure
// is a 32-bit code from 100000 up.
#pragma once

#include <cstdint>

using TQuarnResult = std::uint32_t;

constexpr TQuarnResult QN_OK = 0;
constexpr TQuarnResult QN_ERR_FAILED = 100000;          // general failure, missing map key
constexpr TQuarnResult QN_ERR_ALREADY = 100001;         // already initialised or open
constexpr TQuarnResult QN_ERR_NOT_EXIST = 100002;       // key, section or file does not exist
constexpr TQuarnResult QN_ERR_INVALID_ARG = 100003;     // bad argument or path text
constexpr TQuarnResult QN_ERR_NOT_INIT = 100004;        // not initialised or not open
constexpr TQuarnResult QN_ERR_BUFFER_TOO_SMALL = 100005;
constexpr TQuarnResult QN_ERR_TIMEOUT = 100006;
constexpr TQuarnResult QN_ERR_NOT_SUPPORTED = 100008;
constexpr TQuarnResult QN_ERR_FILE_EOF = 180105;        // CQnFile::Read at the end of the file
constexpr TQuarnResult QN_ERR_FILE_IN_USE = 180106;     // CQnFile::Open met a sharing conflict
