// Started by the proc tests: writes what it was given and what it inherited
// to the file named by its first argument, then exits with 7 (writing to
// standard error first when PROC_PROBE_STDERR_BYTES is set).
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) return 3;
    for (int i = 0; i < argc; ++i) std::fprintf(out, "arg=%s\n", argv[i]);
    std::fprintf(out, "pid=%d sid=%d\n", static_cast<int>(getpid()), static_cast<int>(getsid(0)));
    char link[256] = {};
    if (readlink("/proc/self/fd/1", link, sizeof link - 1) > 0) std::fprintf(out, "stdout=%s\n", link);
    const int own = fileno(out);
    if (DIR* d = opendir("/proc/self/fd")) {
        const int listing = dirfd(d);
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const int fd = std::atoi(e->d_name);
            if (fd != own && fd != listing) std::fprintf(out, "fd=%d\n", fd);
        }
        closedir(d);
    }
    std::fclose(out);
    // Asked to: fills standard error with that many bytes, then a last line.
    if (const char* bytes = std::getenv("PROC_PROBE_STDERR_BYTES")) {
        const std::string fill(static_cast<std::size_t>(std::atol(bytes)), 'x');
        std::fwrite(fill.data(), 1, fill.size(), stderr);
        std::fputs("\nprobe could not bind: Address already in use\n", stderr);
        std::fflush(stderr);
    }
    return 7;
}
