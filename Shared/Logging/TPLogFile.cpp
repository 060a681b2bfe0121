/*
 * Gathers the loaded images for a log header and looks after the archives that rotation leaves in
 * a directory. Image data flows from the dynamic loader's program headers through a callback into
 * a vector, which is sorted and then formatted one line at a time. On the archive side, the
 * rotation job and the recovery of leftovers share one pruning pass, which relies on a descending
 * name listing to see the newest archives first. No mutable state is kept between calls: the
 * directory is the record, so leftovers have to be listed before the logger's first rotation adds
 * archives of its own.
 */
#include "Shared/Logging/TPLogFile.h"

#include <dirent.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Shared/Foundation/TPCommonFile.h"
#include "System/File/TPExecutablePath.h"
#include "System/Log/TPConsoleLog.h"

namespace {
// Longest path the pruning deletes.
constexpr size_t kMaxRotationPath = 1024;

// Copies the GNU build-id of an image from its note segments.
void readBuildId(const dl_phdr_info* info, const ElfW(Phdr)& phdr, uint8_t (&uuid)[16]) {
    // p_vaddr is relative to the image's load bias, so both are added to reach the mapped notes.
    const auto* p = reinterpret_cast<const uint8_t*>(info->dlpi_addr + phdr.p_vaddr);
    size_t left = phdr.p_memsz;
    while (left >= sizeof(ElfW(Nhdr))) {
        ElfW(Nhdr) note;
        std::memcpy(&note, p, sizeof note);
        // Name and descriptor are each padded to four bytes: a 5-byte name occupies 8 bytes, a
        // 20-byte build-id stays at 20.
        const size_t nameSize = (note.n_namesz + 3u) & ~size_t{3};
        const size_t descSize = (note.n_descsz + 3u) & ~size_t{3};
        const size_t total = sizeof note + nameSize + descSize;
        // A note that claims more bytes than the segment has left ends the walk, and the uuid
        // keeps its zeros.
        if (total > left) return;
        const uint8_t* name = p + sizeof note;
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
            // A 20-byte SHA-1 id is cut to its first 16 bytes; a shorter id leaves the tail of the
            // array zero.
            std::memcpy(uuid, name + nameSize, std::min<size_t>(note.n_descsz, sizeof uuid));
            return;
        }
        p += total;
        left -= total;
    }
}

// Callback of dl_iterate_phdr. It returns 0 on every path because any other value would end the
// iteration and drop the remaining images.
int collectImage(dl_phdr_info* info, size_t, void* context) {
    auto* images = static_cast<std::vector<TPLogImage>*>(context);
    TPLogImage image;
    bool haveLoad = false;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
        if (phdr.p_type == PT_LOAD) {
            // ELF orders PT_LOAD segments by ascending address, so the first one marks the lowest
            // mapped address of the image.
            if (!haveLoad) image.loadAddress = info->dlpi_addr + phdr.p_vaddr;
            haveLoad = true;
            // Sizes add up when an image has several executable segments.
            if (phdr.p_flags & PF_X) image.textSize += phdr.p_memsz;
        } else if (phdr.p_type == PT_NOTE) {
            readBuildId(info, phdr, image.uuid);
        }
    }
    if (!haveLoad) return 0;
    image.path = info->dlpi_name ? info->dlpi_name : "";
    // The empty vector identifies the main program, which the loader reports without a name. A
    // later nameless image keeps its empty path.
    if (image.path.empty() && images->empty()) image.path = TPExecutablePath();  // the main program comes first
    images->push_back(std::move(image));
    return 0;
}
}  // namespace

std::vector<TPLogImage> TPLogCopyLoadedImages() {
    std::vector<TPLogImage> images;
    dl_iterate_phdr(&collectImage, &images);
    // The loader reports images in its own order, so the address order has to be made here.
    std::sort(images.begin(), images.end(),
              [](const TPLogImage& a, const TPLogImage& b) { return a.loadAddress < b.loadAddress; });
    return images;
}

std::string TPLogFormatImageLine(const TPLogImage& image, bool first) {
    const char* path = image.path.c_str();
    const char* slash = std::strrchr(path, '/');
    const char* fileName = slash ? slash + 1 : path;
    char head[512];
    // The size is printed minus one, so 4096 bytes show as 4095 and an image with no executable
    // segment as -1. The full path is appended outside this fixed buffer, so a long path is not
    // cut by it.
    std::snprintf(head, sizeof head, "%16p - %lld %c%s %s <", reinterpret_cast<void*>(image.loadAddress),
                  static_cast<long long>(image.textSize) - 1, first ? '+' : ' ', fileName, "unknown");
    std::string line(head);
    char pair[3];
    for (uint8_t byte : image.uuid) {
        std::snprintf(pair, sizeof pair, "%02X", byte);
        line += pair;
    }
    line += "> ";
    line += image.path;
    line += "\n";
    return line;
}

std::string TPLogFileTimestamp(time_t when) {
    tm local{};
    // The reentrant form fills a local struct, so concurrent callers do not share localtime's
    // static buffer.
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
    return text;
}

namespace {
bool endsWith(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}
}  // namespace

bool TPLogIsArchiveName(const std::string& name, const std::string& prefix) {
    // The size test comes first so that indexing at prefix.size() stays inside the name. The '_'
    // keeps prefixes apart: "loc" does not claim "location_x.log".
    return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 && name[prefix.size()] == '_' &&
           (endsWith(name, ".log.bz2") || endsWith(name, ".log"));
}

std::vector<std::string> TPLogListDirectoryNewestFirst(const std::string& directory) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.c_str());
    // A directory that cannot be opened looks the same as an empty one, so callers simply find
    // nothing to do.
    if (!dir) return names;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    // Timestamps run from year to second with zero padding, so descending text order is also
    // newest first.
    std::sort(names.begin(), names.end(), std::greater<>());
    return names;
}

namespace {
// An archive's name without the ".bz2" of its compressed form, so that an
// archive and its compressed form compare as one.
std::string archiveBase(const std::string& name) {
    return endsWith(name, ".bz2") ? name.substr(0, name.size() - 4) : name;
}
}  // namespace

void TPLogPruneArchives(const std::string& directory, const std::string& prefix, int storageCount,
                        const std::string& newestSettled) {
    int counter = 0;
    for (const std::string& name : TPLogListDirectoryNewestFirst(directory)) {
        // Foreign files are skipped before the counter moves, so they never use up a storage slot.
        if (!TPLogIsArchiveName(name, prefix)) continue;
        // Every archive is counted, even one that is kept below. With a count of 2, the third name
        // in the listing is the first candidate for deletion.
        if (++counter <= storageCount) continue;
        // Newer archives still belong to queued compressions: they count
        // towards the storage but are pruned by a later job, once settled.
        if (!newestSettled.empty() && archiveBase(name) > newestSettled) continue;
        const std::string path = directory + "/" + name;
        if (path.size() >= kMaxRotationPath) {
            TPLogConsoleNotice(LOG_ERR, "%s,%s,Rotation path is too long, could not delete old logs.\n", "ERROR",
                               "TPLog");
            continue;
        }
        if (!TPCommonRemoveFile(path.c_str()))
            TPLogConsoleNotice(LOG_ERR, "Failed to delete log: %s\n", std::strerror(errno));
    }
}

// A positive storageCount compresses and prunes, 0 deletes the source without compressing it, and
// a negative one compresses but never prunes.
void TPLogCompressArchive(const std::string& archive, const std::string& compressed, const std::string& directory,
                          const std::string& prefix, int storageCount) {
    // Jobs run in rotation order, so every archive up to this one is settled.
    const std::string settled = archive.substr(archive.find_last_of('/') + 1);
    if (storageCount != 0) {
        // The compressed file is written to a temporary name, synced and
        // renamed into place before success is reported, so the source is
        // removed only once its archive is durable; a failure (a full disk
        // among them) keeps the source.
        if (!TPCommonBzipFile(archive.c_str(), compressed.c_str())) {
            TPLogConsoleNotice(LOG_ERR, "%s,%s,Failed to write %s\n", "ERROR", "TPLog", compressed.c_str());
            // Pruning still runs after a failure, so the limit on older archives holds; the kept
            // source counts as one of the archives.
            if (storageCount > 0) TPLogPruneArchives(directory, prefix, storageCount, settled);
            return;
        }
    }
    TPCommonRemoveFile(archive.c_str());
    if (storageCount >= 0) TPLogPruneArchives(directory, prefix, storageCount, settled);
}

bool TPLogIsCompressionTemporaryName(const std::string& name, const std::string& prefix) {
    // The atomic writer's temporaries: the target's name, ".tmp-" and 12 hex digits.
    constexpr size_t kHexDigits = 12;
    static const std::string kMarker = ".log.bz2.tmp-";
    // The strict minimum leaves room for at least one character between the '_' and the marker,
    // and keeps the subtractions below from wrapping.
    if (name.size() <= prefix.size() + 1 + kMarker.size() + kHexDigits) return false;
    if (name.compare(0, prefix.size(), prefix) != 0 || name[prefix.size()] != '_') return false;
    const size_t hexStart = name.size() - kHexDigits;
    if (name.compare(hexStart - kMarker.size(), kMarker.size(), kMarker) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(hexStart), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TPLogLeftovers TPLogFindLeftovers(const std::string& directory, const std::string& prefix) {
    TPLogLeftovers leftovers;
    for (const std::string& name : TPLogListDirectoryNewestFirst(directory)) {
        if (TPLogIsCompressionTemporaryName(name, prefix))
            leftovers.temporaries.push_back(name);
        else if (TPLogIsArchiveName(name, prefix)) {
            // The listing is newest first, so the first archive met is the newest. Its ".bz2" is
            // dropped so that it compares with settled names.
            if (leftovers.newestArchive.empty()) leftovers.newestArchive = archiveBase(name);
            if (endsWith(name, ".log")) leftovers.uncompressed.push_back(name);
        }
    }
    return leftovers;
}

void TPLogRecoverLeftovers(const std::string& directory, const std::string& prefix, int storageCount,
                           const TPLogLeftovers& leftovers) {
    for (const std::string& name : leftovers.temporaries) TPCommonRemoveFile((directory + "/" + name).c_str());
    for (const std::string& name : leftovers.uncompressed) {
        const std::string archive = directory + "/" + name;
        const std::string compressed = archive + ".bz2";
        // The list was taken earlier, so an archive may have gone since; skipping it avoids a
        // misleading compression error.
        if (!TPCommonFileExists(archive.c_str())) continue;
        // When loc_T.log and loc_T.log.bz2 both exist, compression is skipped and only the source
        // is removed below.
        if (storageCount != 0 && !TPCommonFileExists(compressed.c_str()) &&
            !TPCommonBzipFile(archive.c_str(), compressed.c_str())) {
            TPLogConsoleNotice(LOG_ERR, "%s,%s,Failed to write %s\n", "ERROR", "TPLog", compressed.c_str());
            continue;
        }
        TPCommonRemoveFile(archive.c_str());
    }
    // Archives newer than the leftovers were made by this logger's own
    // rotations, whose queued jobs prune them later.
    if (storageCount >= 0 && !leftovers.newestArchive.empty())
        TPLogPruneArchives(directory, prefix, storageCount, leftovers.newestArchive);
}

void TPLogConsoleNotice(int priority, const char* format, ...) {
    // Longer messages are cut to 2047 characters plus the terminator.
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    TPConsoleLogWrite(priority, text);
}
