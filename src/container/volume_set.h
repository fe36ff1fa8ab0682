// The volume set: the program file with its container and the companion .DAT files (frame in
// format/volume_frame.h), each verified by two CRC-32 sums and its header before any of its
// bytes are used, and the move from one volume to the next.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "format/volume_frame.h"
#include "machine/memory.h"
#include "services/failure.h"
#include "services/services.h"

namespace regen {

// What verifying a volume takes from the program's memory, as the DOS program's 16 KB verify
// buffer did; the sums themselves are taken over the host's read-ahead.
constexpr std::size_t kVerifyMemorySize = 16384;
// The host's read-ahead of a volume file, beside the program's own buffers.
constexpr std::size_t kVolumeReadAhead = 256 * 1024;
constexpr std::size_t kVolumePathBufferSize = 260;

// Positions of the volume now current.
struct VolumeLayout {
    std::uint32_t prefixLength = 0;     // H
    std::uint32_t volumeNumberPos = 0;  // H+4
    std::uint32_t timeStampPos = 0;     // H+6
    std::uint32_t scriptSize = 0;
    std::uint32_t scriptStart = 0;  // H+10
    std::uint32_t scriptEnd = 0;
    std::uint32_t scriptPos = 0;  // next script byte to read
    std::uint32_t dataSize = 0;
    std::uint32_t dataStart = 0;  // = scriptEnd
    std::uint32_t dataEnd = 0;    // = S-12, the trailer
    std::uint32_t dataPos = 0;    // next data byte to read
    std::uint32_t prefixCrc = 0;
    std::uint32_t fileCrc = 0;
};

// Where script reads go: volume 1's script section, which stays with the program file even
// after the data reader has moved on to a later volume.
struct ScriptSectionPlace {
    std::string path;
    std::uint32_t scriptStart = 0;
    std::uint32_t scriptPos = 0;
    std::uint32_t scriptEnd = 0;
    int drive = 0;            // the program's drive
    std::string description;  // names the program's diskette in a prompt
};

// Bytes of the current volume read ahead in one piece: the sums are taken over it, and the
// small field reads of the block decoder are served from it without opening the file each time.
struct VolumeReadAhead {
    // `capacity` bytes from the first use on, not cleared: only the `size` read are used.
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;   // at most kVolumeReadAhead
    std::size_t size = 0;       // bytes held
    std::uint8_t volume = 0;    // volume the bytes belong to; 0: nothing held
    std::uint32_t start = 0;    // file position of bytes[0]
    unsigned promptsShown = 0;  // prompt count when read; a later prompt drops the bytes
};

// The volume file the data reader reads through: opened for its check and kept open to its
// end rather than opened for every piece. Before each piece its path is looked at again: a
// volume replaced meanwhile is opened afresh and read as it is now, as the DOS program read
// it, which opened the file for every read. After a prompt (another diskette may be in the
// drive) it is opened afresh too; a file on a diskette's file system is never kept.
struct KeptVolumeFile {
    KeptVolumeFile() = default;
    KeptVolumeFile(const KeptVolumeFile&) = delete;
    KeptVolumeFile& operator=(const KeptVolumeFile&) = delete;
    ~KeptVolumeFile();

    DosFiles* files = nullptr;  // set while a file is kept
    DosHandle handle = -1;
    std::uint8_t volume = 0;  // the volume it is
    std::string path;         // its DOS path
    DosFileIdentity identity;
    unsigned promptsShown = 0;  // prompts shown when it was opened
};

void closeKeptVolume(KeptVolumeFile& kept);

// A companion read once: decoded while it is read, its bytes summed as the data reader and the
// thread decoding ahead read them, and its sums compared when its end is reached, or sooner,
// when what waits on them grows past its bound or something needs the files at once. Until
// then a hold of the background writer keeps back everything made from its data.
struct CompanionSums {
    bool active = false;  // its sums are still to be compared
    std::uint8_t volume = 0;
    std::string path;
    std::uint32_t summedEnd = 0;  // the bytes summed: [0, summedEnd)
    std::uint32_t fileCrc = 0;
    RunServices* services = nullptr;  // of the run the hold's check ends
    // What has been summed, [0, summedTo); the thread decoding ahead adds to it, under `mutex`,
    // while `aheadAdds`.
    std::mutex mutex;
    std::uint32_t summedTo = 0;
    std::uint32_t crc = 0;
    bool aheadAdds = false;
};

// What a hold may keep back before the companion's sums are compared at once.
constexpr std::size_t kHeldFileLimit = 64;
constexpr std::size_t kHeldBytesLimit = 256 * 1024;

struct VolumeSet {
    int programDrive = 0;            // where every volume is read: the program's drive
    std::uint8_t volumeCount = 0;    // N; 0 until volume 1's header is read
    std::uint8_t currentVolume = 0;  // number (from 1) of the volume whose layout is loaded
    std::array<char, kMaxVolumes> volumeDiskCode{};           // volume k at k-1; 0 undecided
    std::string currentPath;                                  // path of the volume opened last
    VolumePaths volumePath;                                   // entries 1 to N
    std::array<std::string, kMaxVolumes + 1> volumeFileName;  // entries 1 to N
    std::array<std::uint32_t, kMaxVolumes + 1> volumeSize{};  // in bytes, once opened
    std::array<std::string, kMaxVolumes + 1> volumeDescriptionText;  // prompt text, 1 to N
    MemoryBlock pathBuffers;  // the memory the N path buffers take
    VolumeLayout layout;
    std::uint32_t timeStamp = 0;  // 0 until a volume with a non-zero stamp is opened
    MemoryBlock verifyMemory;     // kVerifyMemorySize bytes held while the set is open
    std::string companionList;    // " NAME1.DAT NAME2.DAT ..."
    ScriptSectionPlace script;
    VolumeReadAhead readAhead;
    KeptVolumeFile dataFile;  // the current volume, while the data reader reads it
    // Off only for a look into the package ahead of a run, which checks the sums itself.
    bool checkSums = true;
    // A companion may be read once, its files held until it checks out: the reader of the data
    // can hold all it makes (a file set written to a host directory).
    bool readCompanionsOnce = false;
    CompanionSums companionSums;
};

// The read-ahead's buffer, of at least `bytes` (at most kVolumeReadAhead): allocated when first
// wanted and grown when a read wants more, so that a small package takes no more than its
// volumes need. What it held is dropped when it grows.
std::uint8_t* readAheadBuffer(VolumeReadAhead& ahead, std::size_t bytes);

// The threads that may read and sum a volume at once: the workers the run writes files with,
// or the program's own alone.
int volumeReadThreads(const RunServices& services);

// Opens the set of the program at `programPath` with volume 1 verified and current. A
// companion missing beside a program that is not on A: or B: gives MSG_NEED_IN_SAME_DIR for the
// caller to end the run with; every other failure ends the run here.
[[nodiscard]] Checked<> openVolumeSet(VolumeSet& set, RunServices& services,
                                      std::string_view programPath);

// Opens and verifies one volume and makes its layout current. Before the call currentVolume
// holds the number it must carry and its diskette code is decided; `description` names its
// diskette.
[[nodiscard]] Checked<> openVolume(VolumeSet& set, RunServices& services, const std::string& path,
                                   std::string_view description);

enum class [[nodiscard]] NextVolume{
    Opened,    // the next volume is open, verified and current
    NoneLeft,  // the current volume is the last
};

// Moves on to the next volume; ends the run when it fails its verification.
NextVolume nextVolume(VolumeSet& set, RunServices& services);

// Adds bytes of the current volume read at `position` to a companion's sums, where they follow
// what is summed.
void addCompanionBytes(VolumeSet& set, std::uint32_t position, const std::uint8_t* bytes,
                       std::size_t count);

// Sums the companion being read once up to `position`, reading what lies between: the thread
// decoding ahead then adds from there.
void sumCompanionTo(VolumeSet& set, RunServices& services, std::uint32_t position);

// Compares the sums of the companion being read once, reading the rest of it first: the files
// held take their names when it checks out; else they are dropped and the run ends as when the
// companion fails its check on opening.
void finishCompanionSums(VolumeSet& set, RunServices& services);

// The same when what the hold keeps back has grown past its bound.
void boundCompanionHold(VolumeSet& set, RunServices& services);

// True when find-first finds `name` in the current directory of drive `drive`.
[[nodiscard]] bool fileExistsOnDrive(RunServices& services, int drive, std::string_view name);

void freeVolumeNames(VolumeSet& set);

// The text that names volume k's diskette in a prompt.
const std::string& volumeDescription(const VolumeSet& set, int volume);

}  // namespace regen
