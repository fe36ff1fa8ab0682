// The BIOS diskette services over host image files and block devices: drives A: and B:, reset,
// sector reads and writes with the BIOS status bytes, the change line, the equipment list and
// the diskette parameter table.
//
// A drive holds a diskette only when one was attached (--diskette). Sector addresses become
// byte offsets through the diskette's geometry: the standard diskette sizes by the size of the
// image, else the diskette's own boot sector. An image can be replaced between any two
// operations, as a diskette can be swapped, and a replaced image sets the change line like a
// swap does: every operation looks at what stands at the path. An image the run made, under a
// temporary name of its own, is the file held open from its first use on, with no look at
// each operation; whether its name still holds that file is asked once, before it takes the
// name it was made for (finishDisketteSetup). An image file stays open from
// one operation to the next while it is still the file at the path; a block device is opened
// for each operation, so that it is held exclusively only while it is written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fat/fat_volume.h"
#include "format/boot_sector.h"
#include "host/host.h"
#include "machine/console.h"

namespace regen {

constexpr int kDisketteDriveCount = 2;  // A: and B:

// BIOS status bytes.
constexpr std::uint8_t kBiosOk = 0x00;
constexpr std::uint8_t kBiosBadCommand = 0x01;      // a count of 0, or more than the buffer holds
constexpr std::uint8_t kBiosWriteProtected = 0x03;  // the image or device cannot be written
constexpr std::uint8_t kBiosSectorNotFound = 0x04;  // an address outside the diskette
constexpr std::uint8_t kBiosDiskChanged = 0x06;     // the change line was set
constexpr std::uint8_t kBiosDriveFailure = 0x20;    // the host failed to read or write
constexpr std::uint8_t kBiosNotReady = 0x80;        // no diskette in the drive

// The diskette parameter table, one byte each:
//
//   +------+------+-------+------+-----------+-----+------+------+------+--------+-------+
//   | step | head | motor | size | last      | gap | data | fmt  | fill | head   | motor |
//   | rate | load | off   | code | sector    |     | len  | gap  | byte | settle | start |
//   +------+------+-------+------+-----------+-----+------+------+------+--------+-------+
//      0      1      2       3      4          5     6      7      8      9        10
//
// Byte 4, the last sector of a track, ends a multi-sector transfer.
constexpr std::size_t kParameterTableSize = 11;
constexpr std::size_t kParameterLastSector = 4;
using DisketteParameterTable = std::array<std::uint8_t, kParameterTableSize>;
constexpr DisketteParameterTable kDefaultParameterTable = {0xDF, 0x02, 0x25, 0x02, 0x12, 0x1B,
                                                           0xFF, 0x6C, 0xF6, 0x0F, 0x08};

// Equipment word bits: bit 0 diskette drives installed, bits 6 and 7 the drive count less one.
constexpr std::uint16_t kEquipmentDiskettes = 0x0001;
constexpr std::uint16_t kEquipmentDriveCountMask = 0x00C0;
constexpr int kEquipmentDriveCountShift = 6;

// What the image looked like at its last access; a change means another diskette.
struct DisketteIdentity {
    bool present = false;             // the path named a readable image or device
    std::uint64_t device = 0;         // the file system or device that holds it
    std::uint64_t inode = 0;          // the file within it
    std::uint64_t specialDevice = 0;  // the device number of a device
    HostTime modified;
    std::uint64_t size = 0;
    bool operator==(const DisketteIdentity&) const = default;
};

// What track writes to an image made for the run gather before they go to the file at once.
constexpr std::size_t kGatheredWriteLimit = 256 * 1024;

// The image file of a drive, open between operations. Being open keeps the file alive, so the
// identity it was opened with stands for it as long as it is held.
//
// Writes to an image the run made (one of DisketteDrives::shownNames, under a name of its own
// that nothing else uses), once the file's space is reserved, are gathered into one write of
// up to kGatheredWriteLimit: on ext4 each small write has a cost of its own (its journal handle,
// the inode's new time), and 160 track writes took five times as long as one write of the
// 1.44 MB. With the space
// reserved none of them can fail for want of it, so no failure moves to a later track. They
// reach the file before anything else reads it, when they reach the image's end or are not
// contiguous, and when the image is let go.
struct HeldImage {
    HostFile file;
    bool writable = false;     // opened for reading and writing
    std::string path;          // where it was opened
    std::uint64_t volume = 0;  // the file's identity (HostStatus::volume and ::file)
    std::uint64_t inode = 0;
    HostStatus facts;                    // what it was when opened
    bool runOwn = false;                 // an image the run made (see openDiskette)
    bool gatherDecided = false;          // whether writes are gathered is settled
    bool gathers = false;                // writes are gathered
    std::vector<std::uint8_t> gathered;  // bytes written but not yet in the file,
    std::uint64_t gatheredAt = 0;        // which belong here in it
};

// The FAT file system of one image a drive was given: mounted when first used, and kept while
// the image stays as the file system left it, so that a file being written on it goes on when
// the image is back in the drive after another one.
struct MountedImage {
    std::string path;
    std::unique_ptr<FatVolume> volume;
    DisketteIdentity seen;     // the image as the file system last left it
    std::uint64_t number = 0;  // which mount of the drive it is: handles of another are stale
};

struct DisketteDrive {
    bool attached = false;                     // an image or device was given for this drive
    std::string hostPath;                      // the image in the drive
    HeldImage held;                            // the image file last used, still open
    DisketteIdentity seen;                     // as of the last access
    std::optional<DisketteGeometry> geometry;  // none: no diskette, or no format it can be read by
    bool changeLine = false;                   // set by a swap, cleared when reported
    bool soughtWithoutDiskette = false;        // an operation found no diskette given for it
    std::vector<std::string> stack;            // the images the drive is given, in order
    std::size_t inserted = 0;                  // the one of them in the drive
    std::optional<std::size_t> targetImage;    // the one taken for the diskette being written
    // The images' FAT file systems, mounted again after a write of sectors or another file at
    // the path.
    std::vector<MountedImage> mounts;
    std::uint64_t mountCount = 0;
    std::string filesProblem;  // why the image in the drive has no file system, in words
    // The host's error of gathered writes that did not reach their file: kept, so that the
    // run cannot end with its image complete (releaseDiskettes gives it).
    int lostWrites = 0;
};

struct DisketteDrives {
    explicit DisketteDrives(Host& drivesHost) : host(drivesHost) {}
    DisketteDrives(const DisketteDrives&) = delete;
    DisketteDrives& operator=(const DisketteDrives&) = delete;
    ~DisketteDrives();  // lets go of the images held open

    Host& host;  // where the images and devices are
    std::array<DisketteDrive, kDisketteDriveCount> drives;
    Console* console = nullptr;  // for the file systems' notes (a repair, a file given up)
    DisketteParameterTable parameterTable = kDefaultParameterTable;
    // Images made for the run under a temporary name: the name each takes when the run is done,
    // which is the one to say.
    std::map<std::string, std::string> shownNames;
};

// Lets go of every image and file system the drives hold open (they are opened again when
// used): before the run's images are given their names, which an open file may prevent.
// Writes still gathered go to their files first: the host's error of the first that failed,
// else 0.
[[nodiscard]] int releaseDiskettes(DisketteDrives& drives);

// The name to say for the image at `hostPath`.
const std::string& shownImage(const DisketteDrives& drives, const std::string& hostPath);

// The result of a transfer as the BIOS leaves it: the status (AH) and the sectors moved (AL).
struct [[nodiscard]] BiosTransfer {
    std::uint8_t status = kBiosOk;
    std::uint8_t sectors = 0;
};

// Puts the image file or block device at `hostPath` into drive `drive` (0 = A:, 1 = B:). A
// path that names nothing yet leaves the drive empty until a diskette appears there.
void attachDiskette(DisketteDrives& drives, int drive, const std::string& hostPath);

// Gives drive `drive` a stack of images, the first of them in the drive.
void attachDisketteStack(DisketteDrives& drives, int drive, const std::vector<std::string>& images);

// A volume of a package as the header in its frame names it: its number, and the count and
// time stamp of its set; 0 for what is not known (yet).
struct VolumeMark {
    int number = 0;
    int count = 0;
    std::uint32_t timeStamp = 0;
};

// What a prompt asks to have in a drive: the diskette being written, or the one that holds a
// file (its path within the diskette, "\\DRIVER1.DAT"), a volume of the set `volume` names
// when it names one.
struct DisketteWanted {
    bool target = false;
    std::string dosPath;
    VolumeMark volume;
};

struct DisketteInsertion {
    std::string image;        // the image put in; empty when the drive has no stack
    bool holdsWanted = true;  // false: no image of the stack holds what was asked for
};

// Answers a prompt for a drive with a stack: puts in the image that holds the wanted file (the
// volume of the set asked for, not another of its name), searched from the image after the one
// in the drive, or for the target the stack's last image, and sets the change line. When no
// image holds the file, the next one goes in. Without a stack nothing goes in (the user may
// swap the diskette by hand meanwhile, so the change line is set too).
DisketteInsertion insertDiskette(DisketteDrives& drives, int drive, const DisketteWanted& wanted);

// Before the run: puts in the image of the drive's stack that holds the wanted file, wherever it
// stands, with no change of diskette to report. The image put in; empty when the one in the drive
// holds it, or none does.
std::string insertDisketteBeforeRun(DisketteDrives& drives, int drive,
                                    const DisketteWanted& wanted);

// The FAT file system of the diskette in the drive, mounted when needed; nothing when the drive
// holds no diskette with one (`filesProblem` then says why, for an image that holds none).
FatVolume* disketteFileSystem(DisketteDrives& drives, int drive);

// The number of the mount of the file system on the diskette in the drive; 0 without one.
std::uint64_t disketteMountNumber(const DisketteDrives& drives, int drive);

// After the file system has written to the image: its own change is no swap of diskettes.
void noteDisketteFilesWritten(DisketteDrives& drives, int drive);

// The BIOS equipment word: one diskette drive when only A: has a diskette, else two.
std::uint16_t biosEquipmentList(const DisketteDrives& drives);

// What a reset found at the path of the drive's image file, for the transfer its caller makes
// straight after it (a track written after its reset), which takes it rather than looking
// again: nothing of the program runs between the two, so an image replaced in that moment
// shows at the next operation, as one replaced between a transfer's look and its write does.
// Empty after a reset of a device or of an empty drive.
struct DisketteLook {
    std::optional<HostStatus> atPath;
};

// Resets the drive: 0, 6 once after the change line was set (clearing it), 0x80 without a
// diskette. `look`, when given, keeps what stood at the path for the transfer that follows.
[[nodiscard]] std::uint8_t biosDisketteReset(DisketteDrives& drives, int drive,
                                             DisketteLook* look = nullptr);

// Reads or writes `count` sectors from cylinder, head and sector (from 1) on, up to the last
// sector of the track that the parameter table names. `buffer` must hold count sectors.
[[nodiscard]] BiosTransfer biosDisketteRead(DisketteDrives& drives, int drive,
                                            std::uint8_t cylinder, std::uint8_t head,
                                            std::uint8_t sector, std::uint8_t count,
                                            std::span<std::uint8_t> buffer);
// A write given `afterReset`, the look of the reset just before it, does not look again.
[[nodiscard]] BiosTransfer biosDisketteWrite(DisketteDrives& drives, int drive,
                                             std::uint8_t cylinder, std::uint8_t head,
                                             std::uint8_t sector, std::uint8_t count,
                                             std::span<const std::uint8_t> buffer,
                                             const DisketteLook* afterReset = nullptr);

// Sets the change line of the drive: the user may have put in another diskette.
void markDisketteChanged(DisketteDrives& drives, int drive);

}  // namespace regen
