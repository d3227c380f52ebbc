// UTIL: reading the process's environment variables.
#pragma once

// The value of the environment variable, or null when it is not set (null also
// for a null or empty name). The text belongs to the environment.
const char* UtilGetEnv(const char* name);
