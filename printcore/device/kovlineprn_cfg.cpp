#include "printcore/device/kovlineprn_cfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/folders/beneath.h"
#include "platform/folders/folders.h"
#include "platform/folders/write_all.h"
#include "printcore/device/kovlineprn_backend.h"
#include "printcore/device/prnlog.h"

void (*g_kovLinePrnCfgBeforeRename)() = nullptr;

namespace lineprn_cfg_detail {

// Two printers opened or closed at once from two threads take turns.
std::mutex g_cfgMutex;

constexpr std::size_t kMaxLine = 511;

// Reads the whole file; false when it cannot be read (missing counts as
// empty), after a printer log line when it is refused.
bool FileRead(const std::string& path, std::string* text, bool* exists) {
    text->clear();
    *exists = false;
    // Its folder beneath the root with no link on the way, the name no link
    // either; a FIFO under the name is refused, never waited on.
    const int fd = kov::OpenFileAt(path);
    if (fd == -ENOENT) return true;
    if (fd < 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Error - %s refused (%s)\n", path.c_str(), kov::BeneathCause(-fd));
        return false;
    }
    *exists = true;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        text->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

// The line's key: the text before its first "="; false for a line without one.
bool LineKey(const std::string& line, std::string* key) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    *key = line.substr(0, eq);
    return true;
}

}  // namespace lineprn_cfg_detail

using namespace lineprn_cfg_detail;

std::string KovLinePrnCfgPath() { return kov::FolderGet(kov::Folder::StoreCard) + "/KovLinePrn.cfg"; }

std::optional<std::string> KovLinePrnCfgRead(const char* key) {
    if (key == nullptr) return std::nullopt;
    std::lock_guard<std::mutex> lock(g_cfgMutex);
    std::string text;
    bool exists = false;
    if (!FileRead(KovLinePrnCfgPath(), &text, &exists) || !exists) return std::nullopt;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        // Lines are read up to 511 characters; a longer one continues as the next line.
        if (end - pos > kMaxLine) end = pos + kMaxLine;
        const std::string line = text.substr(pos, end - pos);
        pos = end;
        std::string lineKey;
        if (!LineKey(line, &lineKey) || lineKey != key) continue;
        const std::size_t start = lineKey.size() + 1;
        const std::size_t next = line.find('=', start);
        return line.substr(start, next == std::string::npos ? std::string::npos : next - start);
    }
    return std::nullopt;
}

int KovLinePrnCfgWrite(const char* key, const char* value) {
    if (key == nullptr || value == nullptr || key[0] == '\0' || std::strchr(key, '=') != nullptr ||
        std::strchr(key, '\n') != nullptr || std::strchr(value, '\n') != nullptr)
        return KOVLINEPRN_ERR_GENERAL;
    std::lock_guard<std::mutex> lock(g_cfgMutex);
    const std::string path = KovLinePrnCfgPath();
    std::string text;
    bool exists = false;
    if (!FileRead(path, &text, &exists)) return KOVLINEPRN_ERR_GENERAL;

    std::string out;
    out.reserve(text.size() + 512);
    bool found = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(pos, end - pos);
        pos = end;
        std::string lineKey;
        if (!found && LineKey(line, &lineKey) && lineKey == key) {
            out += std::string(key) + "=" + value + "\n";
            found = true;
            continue;
        }
        if (line.back() != '\n') line += '\n';
        out += line;
    }
    if (!found) out += std::string(key) + "=" + value + "\n";

    // A new file under the temporary name, in the folder reached beneath the
    // root with no link on the way (made when missing): whatever stood under
    // the temporary name (a leftover, a link) is removed first, never written
    // through, and the file is renamed over the name, whatever that holds.
    kov::BeneathReplace file = kov::ReplaceOwnFile(path, ".tmp", 0640);
    if (!file.ok()) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Error - %s refused (%s)\n", path.c_str(), kov::BeneathCause(file.error()));
        return KOVLINEPRN_ERR_GENERAL;
    }
    if (kov::WriteAll(file.fd(), out) != 0 || ::fsync(file.fd()) != 0) return KOVLINEPRN_ERR_GENERAL;
    if (g_kovLinePrnCfgBeforeRename != nullptr) g_kovLinePrnCfgBeforeRename();
    return file.Commit() == 0 ? 0 : KOVLINEPRN_ERR_GENERAL;
}

void KovLinePrnCountersLoad(KovLinePrnPrinter* rec) {
    if (rec == nullptr || !rec->params || !rec->deviceId) return;
    const KovLinePrnDeviceId& id = *rec->deviceId;
    const KovLinePrnModel& model = KovLinePrnModelOf(*rec);
    const int printerNumber = rec->kind ? rec->kind->printerNumber : 0;
    char key[96];
    if (model.keepsLastPosition) {
        std::snprintf(key, sizeof key, "LastPosition_%02d%02X%02X", rec->printerId, id.productId, printerNumber);
        if (auto v = KovLinePrnCfgRead(key)) rec->params->lastPosition = std::atoi(v->c_str());
    }
    if (model.keepsNearPaperEnd) {
        std::snprintf(key, sizeof key, "NearPaperEndDetectedAt_%02d%02X", rec->printerId, id.productId);
        if (auto v = KovLinePrnCfgRead(key)) rec->params->nearPaperEndPosition = std::strtoull(v->c_str(), nullptr, 10);
        std::snprintf(key, sizeof key, "RemainingLinesAfterNearPaperEnd_%02d%02X", rec->printerId, id.productId);
        if (auto v = KovLinePrnCfgRead(key))
            rec->params->remainingLinesAfterNearPaperEnd = static_cast<std::uint32_t>(std::strtol(v->c_str(), nullptr, 10));
    }
}

void KovLinePrnCountersSave(KovLinePrnPrinter* rec) {
    if (rec == nullptr || !rec->params || !rec->deviceId || rec->deviceId->productId == 0) return;
    const KovLinePrnDeviceId& id = *rec->deviceId;
    const KovLinePrnModel& model = KovLinePrnModelOf(*rec);
    const int printerNumber = rec->kind ? rec->kind->printerNumber : 0;
    char key[96];
    char value[32];
    if (model.keepsLastPosition) {
        std::snprintf(key, sizeof key, "LastPosition_%02d%02X%02X", rec->printerId, id.productId, printerNumber);
        std::snprintf(value, sizeof value, "%01d", rec->params->lastPosition);
        KovLinePrnCfgWrite(key, value);
    }
    if (model.keepsNearPaperEnd) {
        std::snprintf(key, sizeof key, "NearPaperEndDetectedAt_%02d%02X", rec->printerId, id.productId);
        std::snprintf(value, sizeof value, "%" PRIu64, rec->params->nearPaperEndPosition);
        KovLinePrnCfgWrite(key, value);
        std::snprintf(key, sizeof key, "RemainingLinesAfterNearPaperEnd_%02d%02X", rec->printerId, id.productId);
        std::snprintf(value, sizeof value, "%lu", static_cast<unsigned long>(rec->params->remainingLinesAfterNearPaperEnd));
        KovLinePrnCfgWrite(key, value);
    }
}
