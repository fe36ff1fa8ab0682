// The memory host: a tree of nodes shared by their names and by what is open on them, behind
// one lock.
#include "host/memory/memory_host.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace regen {

namespace {

// A file's or device's contents in chunks of kChunkBytes, a chunk made only when a byte of it is
// written: the chunks never written read as zeros, so that a file made large by setSize (a
// blank diskette image of megabytes) costs only what is written into it, and a file that grows
// is never copied.
constexpr std::size_t kChunkBytes = 16384;

// Invariant: chunks holds exactly chunksFor(size) entries, so that an offset below size can index
// it without a further check. Only resizeBytes changes the two, and it changes them together.
struct ChunkedBytes {
    std::uint64_t size = 0;
    std::vector<std::unique_ptr<char[]>> chunks;  // null: zeros
};

// Rounds up: 0 bytes need no chunk, 16384 need one, 16385 need two.
std::size_t chunksFor(std::uint64_t size) {
    return static_cast<std::size_t>((size + kChunkBytes - 1) / kChunkBytes);
}

// The chunk the byte at `offset` lies in, made (zeros) when it is not there.
char* chunkForWrite(ChunkedBytes& bytes, std::uint64_t offset) {
    std::unique_ptr<char[]>& chunk = bytes.chunks[offset / kChunkBytes];
    if (chunk == nullptr) {
        chunk = std::make_unique<char[]>(kChunkBytes);
    }
    return chunk.get() + offset % kChunkBytes;
}

// Growing adds null chunks, which cost no buffer until something is written into them; shrinking
// frees the chunks past the new end and keeps the one the new end falls in.
void resizeBytes(ChunkedBytes& bytes, std::uint64_t size) {
    if (size < bytes.size && size % kChunkBytes != 0) {
        // The bytes cut off the last chunk kept must read as zeros when the file grows again.
        if (const auto& last = bytes.chunks[size / kChunkBytes]; last != nullptr) {
            // Cut from 20000 to 5000 bytes, chunk 0 is cleared from 5000 to 16384; cut from 20000
            // to 18000, chunk 1 is cleared only over the 2000 bytes that were in use. This must
            // come before the resize, while bytes.size is still the old size.
            const std::uint64_t end =
                std::min<std::uint64_t>(bytes.size, (size / kChunkBytes + 1) * kChunkBytes);
            std::memset(last.get() + size % kChunkBytes, 0, static_cast<std::size_t>(end - size));
        }
    }
    bytes.chunks.resize(chunksFor(size));
    bytes.size = size;
}

// Writes `count` bytes at `offset`, which the file's size already reaches.
void writeChunks(ChunkedBytes& bytes, std::uint64_t offset, const char* source, std::size_t count) {
    while (count > 0) {
        // A piece ends at the chunk's border: 10 bytes at offset 16380 go as 4 into chunk 0 and 6
        // into chunk 1.
        const std::size_t piece = std::min<std::size_t>(count, kChunkBytes - offset % kChunkBytes);
        std::memcpy(chunkForWrite(bytes, offset), source, piece);
        offset += piece;
        source += piece;
        count -= piece;
    }
}

// Reads up to `count` bytes at `offset`: how many there were.
std::size_t readChunks(const ChunkedBytes& bytes, std::uint64_t offset, char* destination,
                       std::size_t count) {
    // Also keeps the subtraction below from wrapping round for an offset past the end.
    if (offset >= bytes.size) {
        return 0;
    }
    const std::size_t taken =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, bytes.size - offset));
    for (std::size_t done = 0; done < taken;) {
        const std::size_t piece =
            std::min<std::size_t>(taken - done, kChunkBytes - offset % kChunkBytes);
        if (const auto& chunk = bytes.chunks[offset / kChunkBytes]; chunk != nullptr) {
            std::memcpy(destination + done, chunk.get() + offset % kChunkBytes, piece);
        } else {
            std::memset(destination + done, 0, piece);
        }
        offset += piece;
        done += piece;
    }
    return taken;
}

ChunkedBytes chunkedOf(std::string_view text) {
    ChunkedBytes bytes;
    // The size is set first, because writeChunks indexes chunks that must already exist.
    resizeBytes(bytes, text.size());
    writeChunks(bytes, 0, text.data(), text.size());
    return bytes;
}

std::string stringOf(const ChunkedBytes& bytes) {
    std::string text(static_cast<std::size_t>(bytes.size), '\0');
    readChunks(bytes, 0, text.data(), text.size());
    return text;
}

}  // namespace

// One file, directory, link or device. Shared pointers from directory entries, open files,
// directory handles and the working directory keep it alive, so a file removed while open can
// still be read and written until it is closed. `links` counts names only, not open handles.
struct MemoryNode {
    HostEntryType type = HostEntryType::File;
    ChunkedBytes bytes;  // a file's or device's contents
    std::string target;  // a link's
    std::map<std::string, std::shared_ptr<MemoryNode>, std::less<>> entries;  // of a directory
    // Weak, because the parent holds this node through its entries: a shared pointer back would
    // make a ring that is never freed.
    std::weak_ptr<MemoryNode> parent;                                         // of a directory
    HostTime modified;
    std::optional<std::uint8_t> attributes;
    bool writable = true;
    std::uint32_t links = 0;  // the names it has
    std::uint64_t number = 0;
};

namespace {

using NodePointer = std::shared_ptr<MemoryNode>;

// The budget is handed down by reference through nested walks, so a link that leads to itself uses
// it up and ends in ELOOP at the 41st step.
constexpr int kLinkLimit = 40;  // links followed in one walk, as Linux allows

// One open file. Two opens of the same node have separate positions but see each other's bytes,
// since the contents belong to the node.
struct OpenNode {
    NodePointer node;
    std::uint64_t position = 0;
    bool writing = false;
    bool appending = false;
};

}  // namespace

// What the methods on the tree share. The mutex is not recursive: helpers such as walk, place and
// openWalked run under the lock their caller took, and a method that locks must not be called
// while it is held.
struct MemoryHost::State {
    std::mutex mutex;
    NodePointer root;
    NodePointer working;
    std::vector<NodePointer> directories;  // by HostDirectory id; null: free
    std::vector<OpenNode> files;           // by HostFile id; no node: free
    std::uint64_t nextNumber = 1;
    std::uint64_t changes = 0;  // raised by every change of a file, as its time's fraction
    std::uint64_t writes = 0;   // writes so far, for MemoryFaults::failWriteAt
    std::uint64_t stored = 0;   // bytes all files hold
};

namespace {

using State = MemoryHost::State;

// Numbers are handed out once and serve as the file identity in statusOf, so a file made again
// under an old name is told from the one before. The node has no name yet: links stays 0 until
// place.
NodePointer newNode(State& state, HostEntryType type) {
    auto node = std::make_shared<MemoryNode>();
    node->type = type;
    node->number = state.nextNumber++;
    return node;
}

// Where a walk ends: the directory that holds the last component, and its name (empty when
// the path names the starting directory itself).
struct Walked {
    NodePointer directory;
    std::string name;
    NodePointer node;  // what stands at the name; null when nothing
};

HostResult<Walked> walkPath(State& state, NodePointer start, std::string_view path, bool followLast,
                            bool noLinks, int& linksLeft);

// Follows a link found in `directory`: where its target leads.
HostResult<NodePointer> followLink(State& state, const NodePointer& directory,
                                   const NodePointer& link, int& linksLeft) {
    if (--linksLeft < 0) {
        return hostFailed(ELOOP);
    }
    const std::string& target = link->target;
    // A relative target counts from the directory that holds the link, not from where the walk
    // began.
    NodePointer start = !target.empty() && target[0] == '/' ? state.root : directory;
    // The target is walked with its links followed; a caller that allows none has already failed
    // before it gets here.
    auto walked = walkPath(state, start, target, true, false, linksLeft);
    if (!walked) {
        return failed(walked.error());
    }
    if (walked->node == nullptr) {
        return hostFailed(ENOENT);
    }
    return walked->node;
}

// The component of `path` that starts at or after `at`, empty ones passed over; `at` moves past
// it. Empty when none is left.
std::string_view nextComponent(std::string_view path, std::size_t& at) {
    const std::size_t start = path.find_first_not_of('/', at);
    if (start == std::string_view::npos) {
        at = path.size();
        return {};
    }
    // find gives npos for the last component, which min turns into the path's size. From "a//b"
    // the calls give a, then b, then nothing.
    at = std::min(path.find('/', start), path.size());
    return path.substr(start, at - start);
}

// Goes down one component a round, `walked` holding the result so far. A missing last component is
// no error: for "a/b" without b it returns directory a, name b and a null node, which is what a
// create needs. A missing or non-directory component before it fails with ENOENT or ENOTDIR.
HostResult<Walked> walkPath(State& state, NodePointer start, std::string_view path, bool followLast,
                            bool noLinks, int& linksLeft) {
    if (!path.empty() && path[0] == '/') {
        start = state.root;
    }
    // The components are taken from the path as they come, without copies: a run walks a path
    // for every file operation.
    Walked walked{start, {}, start};
    std::string_view lastName;
    std::size_t at = 0;
    for (std::string_view name = nextComponent(path, at); !name.empty();) {
        // Looking one component ahead tells whether this one is the last; slashes at the end do
        // not count, so "a/" ends at a.
        const std::string_view following = nextComponent(path, at);
        NodePointer directory = walked.node;
        if (directory == nullptr) {
            return hostFailed(ENOENT);
        }
        if (directory->type != HostEntryType::Directory) {
            return hostFailed(ENOTDIR);
        }
        const bool last = following.empty();
        NodePointer next;
        if (name == ".") {
            next = directory;
        } else if (name == "..") {
            next = directory->parent.lock();
            // At the root there is no parent, and ".." stays where it is.
            if (next == nullptr) {
                next = directory;
            }
        } else if (auto found = directory->entries.find(name); found != directory->entries.end()) {
            next = found->second;
        }
        // A link in the middle of a path must be followed to go on; the last one only if the
        // caller wants what it points to. When it is followed, directory and name still tell where
        // the link itself stands.
        if (next != nullptr && next->type == HostEntryType::Link && (!last || followLast)) {
            if (noLinks) {
                return hostFailed(ELOOP);
            }
            auto target = followLink(state, directory, next, linksLeft);
            if (!target) {
                return failed(target.error());
            }
            next = *target;
        }
        if (next == nullptr && !last) {
            return hostFailed(ENOENT);
        }
        walked.directory = std::move(directory);
        walked.node = std::move(next);
        lastName = name;
        name = following;
    }
    walked.name = std::string(lastName);
    return walked;
}

// A null result means a handle that is out of range or already closed; walk turns it into EBADF
// before it looks at the path. kWorkingDirectory has a negative id, so it is tested first.
NodePointer startOf(State& state, HostDirectory at) {
    if (at == kWorkingDirectory) {
        return state.working;
    }
    if (at.id < 0 || static_cast<std::size_t>(at.id) >= state.directories.size()) {
        return nullptr;
    }
    return state.directories[at.id];
}

HostResult<Walked> walk(State& state, HostDirectory at, std::string_view path, bool followLast,
                        bool noLinks = false) {
    NodePointer start = startOf(state, at);
    if (start == nullptr) {
        return hostFailed(EBADF);
    }
    int linksLeft = kLinkLimit;
    return walkPath(state, start, path, followLast, noLinks, linksLeft);
}

// The pointer leads into state.files, which addOpen may reallocate: use it only under the lock and
// not across an addOpen.
OpenNode* openNode(State& state, HostFile file) {
    if (file.id < 0 || static_cast<std::size_t>(file.id) >= state.files.size() ||
        state.files[file.id].node == nullptr) {
        return nullptr;
    }
    return &state.files[file.id];
}

// Reports at least one link, and gives the length of a link's target as its size. All nodes share
// volume 1, so the node number alone tells two files apart.
HostStatus statusOf(const MemoryNode& node) {
    HostStatus status;
    status.type = node.type;
    status.size = node.type == HostEntryType::Directory ? 0 : node.bytes.size;
    if (node.type == HostEntryType::Link) {
        status.size = node.target.size();
    }
    status.modified = node.modified;
    status.volume = 1;
    status.file = node.number;
    status.special = node.type == HostEntryType::Device ? node.number : 0;
    status.links = std::max<std::uint32_t>(node.links, 1);
    status.writable = node.writable;
    return status;
}

// The nanoseconds carry a running count of changes rather than time: two writes in the same clock
// second still get different stamps. The modulo keeps the value below a full second.
HostTime stampOf(State& state, std::time_t seconds) {
    return HostTime{seconds, static_cast<std::uint32_t>(++state.changes % 1000000000u)};
}

// A directory's time moves on with every change of its entries, as a file system's does: a
// listing read before is known to be stale.
void touch(State& state, MemoryNode& directory) {
    directory.modified.nanoseconds = static_cast<std::uint32_t>(++state.changes % 1000000000u);
}

// Links a node into a directory under a name.
void place(State& state, const NodePointer& directory, const std::string& name,
           const NodePointer& node) {
    touch(state, *directory);
    if (auto old = directory->entries.find(name); old != directory->entries.end()) {
        --old->second->links;
    }
    directory->entries[name] = node;
    ++node->links;
    if (node->type == HostEntryType::Directory) {
        node->parent = directory;
    }
}

// Takes a name away; a name that is not there changes nothing. The node itself goes when its last
// shared pointer does, so open files keep their contents.
void unplace(State& state, const NodePointer& directory, const std::string& name) {
    auto found = directory->entries.find(name);
    if (found == directory->entries.end()) {
        return;
    }
    touch(state, *directory);
    // Only files count towards the capacity, and only the loss of the last name gives the bytes
    // back: with two hard links the first removal leaves stored as it is.
    if (--found->second->links == 0 && found->second->type == HostEntryType::File) {
        state.stored -= std::min<std::uint64_t>(state.stored, found->second->bytes.size);
    }
    directory->entries.erase(found);
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (its month from 1).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // The year is taken to begin in March, so that the leap day falls at its end: 1970-01-01
    // becomes day 306, counted from 0, of year 1969.
    year -= month <= 2 ? 1 : 0;
    // Rounds down before year 0 too, where plain division would round towards zero; an era is 400
    // years, after which the calendar repeats.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // For 1970-01-01: era 4 gives 584388 days, the day of the era is 135080, and less 719468 that
    // makes 0.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// UTC fields as mktime takes them, months and days past their ends counted on.
std::time_t secondsOfFields(const std::tm& fields) {
    std::int64_t month = fields.tm_mon;
    // Month 14 of a year is March of the next, and month -1 is December of the one before: (-1 -
    // 11) / 12 is -1, and the line below makes the month 11.
    std::int64_t year = fields.tm_year + 1900 + (month >= 0 ? month / 12 : (month - 11) / 12);
    month = (month % 12 + 12) % 12;
    // The day is added to the first of the month instead of going through the calendar, so day 0
    // or 32 counts into the month next to it.
    const std::int64_t days =
        daysFromCivil(year, static_cast<unsigned>(month + 1), 1) + fields.tm_mday - 1;
    return static_cast<std::time_t>(days * 86400 + std::int64_t{fields.tm_hour} * 3600 +
                                    std::int64_t{fields.tm_min} * 60 + fields.tm_sec);
}

// The UTC fields of a host time.
std::tm fieldsOfSeconds(std::time_t when) {
    const std::int64_t seconds = when;
    // Rounds down, so that times before 1970 keep a positive time of day: second -1 is day -1 with
    // 86399 seconds, 23:59:59.
    std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const std::int64_t inDay = seconds - days * 86400;
    // Counts from 0000-03-01 from here on, the start of an era as daysFromCivil has it; the
    // weekday below takes the shift off again.
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Takes the leap days out before dividing by 365. On an era's last day, 146096, that gives
    // 145999 / 365 = 399; without it the division would give 400, a year too many.
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March here: day 306 gives (1530 + 2) / 153 = 10, which is January, and the
    // line below makes it day 306 - 306 + 1 = 1.
    const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const unsigned month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    std::tm fields{};
    // January and February belong to the March year that began before them, hence the 1 added.
    fields.tm_year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0) - 1900);
    fields.tm_mon = static_cast<int>(month - 1);
    fields.tm_mday = static_cast<int>(day);
    fields.tm_hour = static_cast<int>(inDay / 3600);
    fields.tm_min = static_cast<int>(inDay / 60 % 60);
    fields.tm_sec = static_cast<int>(inDay % 60);
    // 1970-01-01 was a Thursday: day 0 gives 11 % 7 = 4. Adding 11 keeps the sum positive for days
    // before it, where the remainder can be as low as -6.
    fields.tm_wday = static_cast<int>(((days - 719468) % 7 + 11) % 7);
    return fields;
}

// Takes the date as UTC, as localTime and timeOfLocal do: this host has no time zone.
std::time_t secondsOf(const DosDateTime& when) {
    std::tm fields{};
    fields.tm_year = when.year - 1900;
    fields.tm_mon = when.month - 1;
    fields.tm_mday = when.day;
    fields.tm_hour = when.hour;
    fields.tm_min = when.minute;
    fields.tm_sec = when.second;
    return secondsOfFields(fields);
}

// Takes room for a file to grow from `before` to `after` bytes; ENOSPC past the capacity, or
// the failure asked for at this write.
HostResult<> chargeWrite(State& state, const MemoryFaults& faults, std::uint64_t before,
                         std::uint64_t after) {
    // Counted before the tests, so numbers start at 1 and failed writes count: failWriteAt 3 fails
    // the third write alone, failWritesFrom 3 the third and all later ones. setSize counts as a
    // write too.
    ++state.writes;
    if ((faults.failWriteAt != 0 && state.writes == faults.failWriteAt) ||
        (faults.failWritesFrom != 0 && state.writes >= faults.failWritesFrom)) {
        return hostFailed(faults.failWriteError);
    }
    if (after > before) {
        // A capacity of 0 means no limit. On ENOSPC nothing has been added to stored.
        if (faults.capacity != 0 && state.stored + (after - before) > faults.capacity) {
            return hostFailed(ENOSPC);
        }
        state.stored += after - before;
    } else {
        state.stored -= std::min<std::uint64_t>(state.stored, before - after);
    }
    return kDone;
}

HostResult<> writeBytes(State& state, const MemoryFaults& faults, const DosDateTime& now,
                        OpenNode& open, const void* source, std::size_t count,
                        std::uint64_t offset) {
    MemoryNode& node = *open.node;
    // A handle opened for reading is turned away before the write is counted, so it does not shift
    // the number at which a fault strikes.
    if (!open.writing) {
        return hostFailed(EBADF);
    }
    const std::uint64_t end = offset + count;
    // A device keeps its size: a write that would pass its end fails as a whole, with no part
    // written.
    if (node.type == HostEntryType::Device && end > node.bytes.size) {
        return hostFailed(ENOSPC);
    }
    const std::uint64_t size = std::max<std::uint64_t>(node.bytes.size, end);
    // Charged before the contents change, so a refused write leaves the file as it was. A write
    // inside the file has equal sizes before and after and takes no room.
    if (auto charged = chargeWrite(state, faults, node.bytes.size, size); !charged) {
        return charged;
    }
    // Needed before writeChunks; a gap between the old end and `offset` reads as zeros.
    if (size > node.bytes.size) {
        resizeBytes(node.bytes, size);
    }
    // An empty write may come from no buffer at all.
    writeChunks(node.bytes, offset, static_cast<const char*>(source), count);
    node.modified = stampOf(state, secondsOf(now));
    return kDone;
}

// Takes the lowest free slot, so the id of a closed file comes back into use with a later open.
int addOpen(State& state, OpenNode open) {
    for (std::size_t at = 0; at < state.files.size(); ++at) {
        if (state.files[at].node == nullptr) {
            state.files[at] = std::move(open);
            return static_cast<int>(at);
        }
    }
    state.files.push_back(std::move(open));
    return static_cast<int>(state.files.size() - 1);
}

// The directory that a path's last component is to be made in.
HostResult<Walked> walkToNew(State& state, HostDirectory at, std::string_view path) {
    // The last link is not followed: a link at the name, even one that leads nowhere, counts as
    // the name being taken.
    auto walked = walk(state, at, path, false);
    if (!walked) {
        return walked;
    }
    if (walked->name.empty() || walked->name == "." || walked->name == "..") {
        return hostFailed(EEXIST);
    }
    return walked;
}

// Makes or checks the node by the kind of open, then gives it a slot. The checks on an existing
// node come before addOpen, so a refused open leaves no handle behind.
HostResult<HostFile> openWalked(State& state, const DosDateTime& now, Walked& walked,
                                HostOpen how) {
    NodePointer node = walked.node;
    OpenNode open;
    switch (how) {
        case HostOpen::Read:
        case HostOpen::Append:
            if (how == HostOpen::Append && node == nullptr) {
                node = newNode(state, HostEntryType::File);
                node->modified = stampOf(state, secondsOf(now));
                place(state, walked.directory, walked.name, node);
            }
            if (node == nullptr) {
                return hostFailed(ENOENT);
            }
            // Met by Append alone: openFile has Read follow the last link, so a link is no longer
            // there to see.
            if (node->type == HostEntryType::Link) {
                return hostFailed(ELOOP);
            }
            if (node->type != HostEntryType::File) {
                return hostFailed(node->type == HostEntryType::Directory ? EISDIR : EINVAL);
            }
            open.writing = how == HostOpen::Append;
            open.appending = open.writing;
            break;
        case HostOpen::CreateNew:
            if (node != nullptr) {
                return hostFailed(EEXIST);
            }
            node = newNode(state, HostEntryType::File);
            node->modified = stampOf(state, secondsOf(now));
            place(state, walked.directory, walked.name, node);
            open.writing = true;
            break;
        case HostOpen::Unnamed:
        case HostOpen::Look:
        case HostOpen::Image:
        case HostOpen::ImageWrite:
            if (node == nullptr) {
                return hostFailed(ENOENT);
            }
            // The walk led to the directory itself. The new file replaces it here and is not
            // placed, so only the open handle keeps it alive until linkFile gives it a name.
            if (how == HostOpen::Unnamed) {
                if (node->type != HostEntryType::Directory) {
                    return hostFailed(ENOTDIR);
                }
                node = newNode(state, HostEntryType::File);
                node->modified = stampOf(state, secondsOf(now));
                open.writing = true;
            } else if (how != HostOpen::Look && node->type != HostEntryType::File &&
                       node->type != HostEntryType::Device) {
                return hostFailed(node->type == HostEntryType::Directory ? EISDIR : EINVAL);
            }
            open.writing = open.writing || how == HostOpen::ImageWrite;
            if (how == HostOpen::ImageWrite && !node->writable) {
                return hostFailed(EACCES);
            }
            break;
    }
    // Write permission is tested at the open only; a file made read-only later, as keepAttributes
    // does, can still be written through a handle that is already open.
    if (open.writing && how != HostOpen::CreateNew && how != HostOpen::Unnamed && !node->writable) {
        return hostFailed(EACCES);
    }
    open.node = std::move(node);
    return HostFile{addOpen(state, std::move(open))};
}

// Climbs from the node to the root and turns the names round at the end. A node does not know its
// name, so each parent is searched for the child pointer; the root gives an empty list.
std::vector<std::string> pathOf(const NodePointer& node) {
    std::vector<std::string> components;
    NodePointer at = node;
    while (at != nullptr) {
        NodePointer parent = at->parent.lock();
        if (parent == nullptr || parent == at) {
            break;
        }
        for (const auto& [name, child] : parent->entries) {
            if (child == at) {
                components.push_back(name);
                break;
            }
        }
        at = parent;
    }
    std::reverse(components.begin(), components.end());
    return components;
}

// Lists a directory before what it holds, in the map's name order, with '/' after its name: A/,
// A/B.TXT, C. Links are listed and not entered, so a link to a parent cannot make it run on.
void collectTree(const NodePointer& directory, const std::string& prefix,
                 std::vector<std::string>& out) {
    for (const auto& [name, child] : directory->entries) {
        if (child->type == HostEntryType::Directory) {
            out.push_back(prefix + name + "/");
            collectTree(child, prefix + name + "/", out);
        } else {
            out.push_back(prefix + name);
        }
    }
}

}  // namespace

MemoryHost::MemoryHost() : state_(std::make_unique<State>()) {
    state_->root = newNode(*state_, HostEntryType::Directory);
    // No directory holds the root, so its one name is set by hand.
    state_->root->links = 1;
    state_->working = state_->root;
}

MemoryHost::~MemoryHost() = default;

// --- Setting up and looking in ---

void MemoryHost::addDirectory(std::string_view path) {
    std::lock_guard lock(state_->mutex);
    NodePointer directory = !path.empty() && path[0] == '/' ? state_->root : state_->working;
    for (const std::string& name : splitHostPath(path)) {
        auto found = directory->entries.find(name);
        // Existing directories are entered; anything else at the name, a link among them, gives
        // way to a new directory.
        if (found == directory->entries.end() || found->second->type != HostEntryType::Directory) {
            NodePointer made = newNode(*state_, HostEntryType::Directory);
            made->modified = stampOf(*state_, secondsOf(now));
            place(*state_, directory, name, made);
            directory = made;
        } else {
            directory = found->second;
        }
    }
}

namespace {

// The directory a setup path's last component goes in, made as needed, and that name.
std::pair<NodePointer, std::string> setupPlace(MemoryHost& host, State& state,
                                               std::string_view path) {
    // Unlike the helpers above it locks for itself, and only after addDirectory, which takes the
    // same mutex; callers must not hold the lock yet. "a/b" makes a and returns it with b, "/b"
    // returns the root, and "b" the working directory.
    const std::size_t slash = path.rfind('/');
    const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    if (slash != std::string_view::npos) {
        host.addDirectory(slash == 0 ? "/" : path.substr(0, slash));
    }
    std::lock_guard lock(state.mutex);
    auto walked = walk(state, kWorkingDirectory,
                       path.substr(0, slash == std::string_view::npos ? 0 : slash + 1), true);
    return {walked && walked->node != nullptr ? walked->node : state.working, name};
}

}  // namespace

void MemoryHost::addFile(std::string_view path, std::string_view bytes, std::time_t modified,
                         std::optional<std::uint8_t> attributes) {
    auto [directory, name] = setupPlace(*this, *state_, path);
    std::lock_guard lock(state_->mutex);
    // Removed first rather than overwritten, so that the old file's bytes are taken off stored.
    unplace(*state_, directory, name);
    NodePointer file = newNode(*state_, HostEntryType::File);
    file->bytes = chunkedOf(bytes);
    file->modified = HostTime{modified, 0};
    file->attributes = attributes;
    file->writable = !attributes || (*attributes & kAttributeReadOnly) == 0;
    state_->stored += file->bytes.size;
    place(*state_, directory, name, file);
}

void MemoryHost::addLink(std::string_view path, std::string_view target) {
    auto [directory, name] = setupPlace(*this, *state_, path);
    std::lock_guard lock(state_->mutex);
    unplace(*state_, directory, name);
    NodePointer link = newNode(*state_, HostEntryType::Link);
    // The target is kept as text and need not exist; it is looked up when a walk follows the link.
    link->target = std::string(target);
    place(*state_, directory, name, link);
}

void MemoryHost::addHardLink(std::string_view existing, std::string_view path) {
    NodePointer node;
    {
        // A scope of its own, since setupPlace takes the lock again; the shared pointer holds the
        // node in between.
        std::lock_guard lock(state_->mutex);
        auto walked = walk(*state_, kWorkingDirectory, existing, false);
        if (!walked || walked->node == nullptr) {
            return;
        }
        node = walked->node;
    }
    auto [directory, name] = setupPlace(*this, *state_, path);
    std::lock_guard lock(state_->mutex);
    place(*state_, directory, name, node);
}

void MemoryHost::addDevice(std::string_view path, std::string_view bytes, bool writeProtected) {
    auto [directory, name] = setupPlace(*this, *state_, path);
    std::lock_guard lock(state_->mutex);
    unplace(*state_, directory, name);
    NodePointer device = newNode(*state_, HostEntryType::Device);
    // A device's bytes are not added to stored, so the capacity holds for files only.
    device->bytes = chunkedOf(bytes);
    device->writable = !writeProtected;
    place(*state_, directory, name, device);
}

void MemoryHost::addSpecial(std::string_view path, HostEntryType type) {
    auto [directory, name] = setupPlace(*this, *state_, path);
    std::lock_guard lock(state_->mutex);
    unplace(*state_, directory, name);
    place(*state_, directory, name, newNode(*state_, type));
}

void MemoryHost::setWritable(std::string_view path, bool writable) {
    std::lock_guard lock(state_->mutex);
    auto walked = walk(*state_, kWorkingDirectory, path, false);
    if (walked && walked->node != nullptr) {
        walked->node->writable = writable;
    }
}

void MemoryHost::setWorkingDirectory(std::string_view path) {
    // Must come before the lock, which addDirectory takes itself.
    addDirectory(path);
    std::lock_guard lock(state_->mutex);
    auto walked = walk(*state_, kWorkingDirectory, path, true);
    if (walked && walked->node != nullptr && walked->node->type == HostEntryType::Directory) {
        state_->working = walked->node;
    }
}

void MemoryHost::remove(std::string_view path) {
    std::lock_guard lock(state_->mutex);
    auto walked = walk(*state_, kWorkingDirectory, path, false);
    if (walked && walked->node != nullptr && !walked->name.empty()) {
        unplace(*state_, walked->directory, walked->name);
    }
}

std::optional<MemoryEntry> MemoryHost::entry(std::string_view path) {
    std::lock_guard lock(state_->mutex);
    // The last link is not followed, so an entry that is a link is returned with its target text
    // in place of contents.
    auto walked = walk(*state_, kWorkingDirectory, path, false);
    if (!walked || walked->node == nullptr) {
        return std::nullopt;
    }
    const MemoryNode& node = *walked->node;
    return MemoryEntry{node.type,
                       node.type == HostEntryType::Link ? node.target : stringOf(node.bytes),
                       static_cast<std::time_t>(node.modified.seconds),
                       node.attributes,
                       node.writable,
                       std::max<std::uint32_t>(node.links, 1)};
}

std::vector<std::string> MemoryHost::names(std::string_view path) {
    std::lock_guard lock(state_->mutex);
    auto walked = walk(*state_, kWorkingDirectory, path, true);
    std::vector<std::string> names;
    if (walked && walked->node != nullptr && walked->node->type == HostEntryType::Directory) {
        for (const auto& entry : walked->node->entries) {
            names.push_back(entry.first);
        }
    }
    return names;
}

std::vector<std::string> MemoryHost::tree(std::string_view path) {
    std::lock_guard lock(state_->mutex);
    auto walked = walk(*state_, kWorkingDirectory, path, true);
    std::vector<std::string> out;
    if (walked && walked->node != nullptr && walked->node->type == HostEntryType::Directory) {
        collectTree(walked->node, "", out);
    }
    return out;
}

std::size_t MemoryHost::openCount() {
    std::lock_guard lock(state_->mutex);
    const auto files = std::count_if(state_->files.begin(), state_->files.end(),
                                     [](const OpenNode& open) { return open.node != nullptr; });
    const auto directories = std::count_if(state_->directories.begin(), state_->directories.end(),
                                           [](const NodePointer& node) { return node != nullptr; });
    return static_cast<std::size_t>(files + directories);
}

// --- The host ---

HostTraits MemoryHost::traits() const {
    HostTraits traits;
    traits.unnamedFiles = true;
#ifdef __EMSCRIPTEN__
    traits.backgroundWrites = false;  // a build without threads
    traits.threads = false;
#endif
    traits.readOnlyIsAttribute = true;
    return traits;
}

std::vector<HostDrive> MemoryHost::drives() {
    return {HostDrive{2, "/"}};
}

HostResult<HostPlace> MemoryHost::workingDirectory() {
    std::lock_guard lock(state_->mutex);
    return HostPlace{2, "/", pathOf(state_->working)};
}

HostResult<HostPlace> MemoryHost::placeOf(std::string_view hostPath, bool resolveLinks) {
    std::lock_guard lock(state_->mutex);
    if (resolveLinks) {
        auto walked = walk(*state_, kWorkingDirectory, hostPath, true);
        if (!walked) {
            return failed(walked.error());
        }
        if (walked->node == nullptr) {
            return hostFailed(ENOENT);
        }
        if (walked->node->type != HostEntryType::Directory) {
            return HostPlace{2, "/", [&] {
                                 auto components = pathOf(walked->directory);
                                 components.push_back(walked->name);
                                 return components;
                             }()};
        }
        return HostPlace{2, "/", pathOf(walked->node)};
    }
    std::vector<std::string> components;
    if (hostPath.empty() || hostPath[0] != '/') {
        components = pathOf(state_->working);
    }
    // The path is worked out as text without a look at the tree: "/a/../b" gives b whether or not
    // a exists, and ".." at the root is dropped.
    for (auto& component : splitHostPath(hostPath)) {
        if (component == "..") {
            if (!components.empty()) {
                components.pop_back();
            }
        } else if (component != ".") {
            components.push_back(std::move(component));
        }
    }
    return HostPlace{2, "/", std::move(components)};
}

HostResult<HostDirectory> MemoryHost::openDirectory(HostDirectory at, std::string_view path,
                                                    HostWalk walkRule) {
    std::lock_guard lock(state_->mutex);
    // The last component is followed as well, so with NoLinks a link at any place in the path
    // gives ELOOP.
    auto walked = walk(*state_, at, path, true, walkRule == HostWalk::NoLinks);
    if (!walked) {
        return failed(walked.error());
    }
    if (walked->node == nullptr) {
        return hostFailed(ENOENT);
    }
    if (walked->node->type != HostEntryType::Directory) {
        return hostFailed(ENOTDIR);
    }
    std::vector<NodePointer>& directories = state_->directories;
    for (std::size_t id = 0; id < directories.size(); ++id) {
        if (directories[id] == nullptr) {
            // The handle holds the node, not the path, so it stays on the same directory when that
            // is renamed.
            directories[id] = walked->node;
            return HostDirectory{static_cast<int>(id)};
        }
    }
    directories.push_back(walked->node);
    return HostDirectory{static_cast<int>(directories.size() - 1)};
}

void MemoryHost::closeDirectory(HostDirectory directory) {
    std::lock_guard lock(state_->mutex);
    if (directory.id >= 0 && static_cast<std::size_t>(directory.id) < state_->directories.size()) {
        state_->directories[directory.id] = nullptr;
    }
}

HostResult<HostStatus> MemoryHost::status(HostDirectory at, std::string_view path,
                                          bool followLast) {
    std::lock_guard lock(state_->mutex);
    auto walked = walk(*state_, at, path, followLast);
    if (!walked) {
        return failed(walked.error());
    }
    if (walked->node == nullptr) {
        return hostFailed(ENOENT);
    }
    return statusOf(*walked->node);
}

HostResult<std::vector<std::string>> MemoryHost::listDirectory(HostDirectory at,
                                                               std::string_view path) {
    std::lock_guard lock(state_->mutex);
    auto walked = walk(*state_, at, path, true);
    if (!walked) {
        return failed(walked.error());
    }
    if (walked->node == nullptr) {
        return hostFailed(ENOENT);
    }
    if (walked->node->type != HostEntryType::Directory) {
        return hostFailed(ENOTDIR);
    }
    std::vector<std::string> names;
    for (const auto& entry : walked->node->entries) {
        names.push_back(entry.first);
    }
    return names;
}

HostResult<> MemoryHost::makeDirectory(HostDirectory at, std::string_view path) {
    std::lock_guard lock(state_->mutex);
    auto walked = walkToNew(*state_, at, path);
    if (!walked) {
        return failed(walked.error());
    }
    if (walked->node != nullptr) {
        return hostFailed(EEXIST);
    }
    NodePointer made = newNode(*state_, HostEntryType::Directory);
    made->modified = stampOf(*state_, secondsOf(now));
    place(*state_, walked->directory, walked->name, made);
    return kDone;
}

HostResult<> MemoryHost::removeDirectory(HostDirectory at, std::string_view path) {
    std::lock_guard lock(state_->mutex);
    auto walked = walk(*state_, at, path, false);
    if (!walked) {
        return failed(walked.error());
    }
    if (walked->node == nullptr) {
        return hostFailed(ENOENT);
    }
    if (walked->node->type != HostEntryType::Directory) {
        return hostFailed(ENOTDIR);
    }
    // Dropping a full directory would also take its files away without unplace having given their
    // bytes back.
    if (!walked->node->entries.empty()) {
        return hostFailed(ENOTEMPTY);
    }
    unplace(*state_, walked->directory, walked->name);
    return kDone;
}

HostResult<> MemoryHost::removeFile(HostDirectory at, std::string_view path) {
    std::lock_guard lock(state_->mutex);
    auto walked = walk(*state_, at, path, false);
    if (!walked) {
        return failed(walked.error());
    }
    if (walked->node == nullptr) {
        return hostFailed(ENOENT);
    }
    if (walked->node->type == HostEntryType::Directory) {
        return hostFailed(EISDIR);
    }
    unplace(*state_, walked->directory, walked->name);
    return kDone;
}

// Moves the node itself, so contents, open handles and a directory's entries go along unchanged.
// The checks come before the first change: a refused rename leaves both names in place.
HostResult<> MemoryHost::rename(HostDirectory from, std::string_view fromPath, HostDirectory to,
                                std::string_view toPath) {
    std::lock_guard lock(state_->mutex);
    auto source = walk(*state_, from, fromPath, false);
    if (!source) {
        return failed(source.error());
    }
    if (source->node == nullptr || source->name.empty()) {
        return hostFailed(ENOENT);
    }
    auto target = walkToNew(*state_, to, toPath);
    if (!target) {
        return failed(target.error());
    }
    // Two names of one file: both stay, and the call succeeds, as POSIX rename has it.
    if (target->node == source->node) {
        return kDone;
    }
    if (target->node != nullptr) {
        const bool sourceDirectory = source->node->type == HostEntryType::Directory;
        const bool targetDirectory = target->node->type == HostEntryType::Directory;
        if (targetDirectory && !sourceDirectory) {
            return hostFailed(EISDIR);
        }
        if (sourceDirectory && !targetDirectory) {
            return hostFailed(ENOTDIR);
        }
        if (targetDirectory && !target->node->entries.empty()) {
            return hostFailed(ENOTEMPTY);
        }
        // Gives the replaced file's bytes back, which place would not do.
        unplace(*state_, target->directory, target->name);
    }
    NodePointer node = source->node;
    // A file with one name goes 1, 2, 1, 2, 1 through these steps. Without the extra count unplace
    // would see 0 and take its bytes off stored though the file lives on.
    ++node->links;  // held while it moves
    unplace(*state_, source->directory, source->name);
    place(*state_, target->directory, target->name, node);
    --node->links;
    return kDone;
}

AttributeKeeping MemoryHost::attributeKeeping(HostDirectory) {
    return AttributeKeeping::ExtendedAttribute;
}

HostResult<HostFile> MemoryHost::openFile(HostDirectory at, std::string_view path, HostOpen how) {
    std::lock_guard lock(state_->mutex);
    // Append is left out, so that openWalked sees a link at the last component and refuses it;
    // CreateNew goes through walkToNew, which does not follow it either.
    const bool followLast = how == HostOpen::Read || how == HostOpen::Image ||
                            how == HostOpen::ImageWrite || how == HostOpen::Look ||
                            how == HostOpen::Unnamed;
    auto walked = how == HostOpen::CreateNew ? walkToNew(*state_, at, path)
                                             : walk(*state_, at, path, followLast);
    if (!walked) {
        return failed(walked.error());
    }
    if (how == HostOpen::CreateNew || how == HostOpen::Append) {
        if (walked->name.empty()) {
            return hostFailed(EISDIR);
        }
    }
    return openWalked(*state_, now, *walked, how);
}

void MemoryHost::closeFile(HostFile file) {
    std::lock_guard lock(state_->mutex);
    // An empty OpenNode marks the slot free and lets go of the node; closing an id that is not
    // open does nothing.
    if (OpenNode* open = openNode(*state_, file)) {
        *open = OpenNode{};
    }
}

HostResult<HostStatus> MemoryHost::fileStatus(HostFile file) {
    std::lock_guard lock(state_->mutex);
    OpenNode* open = openNode(*state_, file);
    if (open == nullptr) {
        return hostFailed(EBADF);
    }
    HostStatus status = statusOf(*open->node);
    status.links = open->node->links;  // an unnamed file has none
    return status;
}

HostResult<std::size_t> MemoryHost::read(HostFile file, void* destination, std::size_t count) {
    std::lock_guard lock(state_->mutex);
    OpenNode* open = openNode(*state_, file);
    if (open == nullptr) {
        return hostFailed(EBADF);
    }
    const ChunkedBytes& bytes = open->node->bytes;
    const std::uint64_t start = std::min<std::uint64_t>(open->position, bytes.size);
    // An empty read may go to no buffer at all.
    const std::size_t taken = readChunks(bytes, start, static_cast<char*>(destination), count);
    open->position = start + taken;
    return taken;
}

HostResult<std::size_t> MemoryHost::readAt(HostFile file, void* destination, std::size_t count,
                                           std::uint64_t offset) {
    std::lock_guard lock(state_->mutex);
    OpenNode* open = openNode(*state_, file);
    if (open == nullptr) {
        return hostFailed(EBADF);
    }
    return readChunks(open->node->bytes, offset, static_cast<char*>(destination), count);
}

HostResult<> MemoryHost::write(HostFile file, const void* source, std::size_t count) {
    std::lock_guard lock(state_->mutex);
    OpenNode* open = openNode(*state_, file);
    if (open == nullptr) {
        return hostFailed(EBADF);
    }
    // Append looks up the end at each write, so bytes added through another handle are not
    // overwritten.
    const std::uint64_t offset = open->appending ? open->node->bytes.size : open->position;
    auto written = writeBytes(*state_, faults, now, *open, source, count, offset);
    // A failed write leaves the position, so the same write can be tried again at the same place.
    if (written) {
        open->position = offset + count;
    }
    return written;
}

HostResult<> MemoryHost::writeAt(HostFile file, const void* source, std::size_t count,
                                 std::uint64_t offset) {
    std::lock_guard lock(state_->mutex);
    OpenNode* open = openNode(*state_, file);
    if (open == nullptr) {
        return hostFailed(EBADF);
    }
    return writeBytes(*state_, faults, now, *open, source, count, offset);
}

HostResult<> MemoryHost::seek(HostFile file, std::uint64_t position) {
    std::lock_guard lock(state_->mutex);
    OpenNode* open = openNode(*state_, file);
    if (open == nullptr) {
        return hostFailed(EBADF);
    }
    open->position = position;
    return kDone;
}

HostResult<> MemoryHost::setSize(HostFile file, std::uint64_t size) {
    std::lock_guard lock(state_->mutex);
    OpenNode* open = openNode(*state_, file);
    if (open == nullptr || !open->writing) {
        return hostFailed(EBADF);
    }
    // Growing is charged like a write and can fail with ENOSPC; shrinking gives room back. The
    // charge comes before the resize, so a failure changes no contents.
    if (auto charged = chargeWrite(*state_, faults, open->node->bytes.size, size); !charged) {
        return charged;
    }
    resizeBytes(open->node->bytes, size);
    open->node->modified = stampOf(*state_, secondsOf(now));
    return kDone;
}

// Its files' bytes are in memory, where the faults it is given to inject may strike any write:
// nothing is promised.
HostResult<> MemoryHost::reserveSpace(HostFile, std::uint64_t) {
    return hostFailed(EOPNOTSUPP);
}

HostResult<> MemoryHost::sync(HostFile file) {
    std::lock_guard lock(state_->mutex);
    return openNode(*state_, file) != nullptr ? HostResult<>(kDone) : hostFailed(EBADF);
}

HostResult<> MemoryHost::setModified(HostFile file, std::time_t when) {
    std::lock_guard lock(state_->mutex);
    OpenNode* open = openNode(*state_, file);
    if (open == nullptr) {
        return hostFailed(EBADF);
    }
    open->node->modified = HostTime{when, 0};
    return kDone;
}

HostResult<> MemoryHost::keepAttributes(HostFile file, std::uint8_t attributes, AttributeKeeping) {
    std::lock_guard lock(state_->mutex);
    OpenNode* open = openNode(*state_, file);
    if (open == nullptr) {
        return hostFailed(EBADF);
    }
    open->node->attributes = attributes;
    // The read-only bit decides both the byte and the right to write, in line with
    // readOnlyIsAttribute in traits.
    open->node->writable = (attributes & kAttributeReadOnly) == 0;
    return kDone;
}

std::optional<std::uint8_t> MemoryHost::attributesOf(HostFile file) {
    std::lock_guard lock(state_->mutex);
    OpenNode* open = openNode(*state_, file);
    return open == nullptr ? std::nullopt : open->node->attributes;
}

HostResult<> MemoryHost::linkFile(HostFile file, HostDirectory at, std::string_view name) {
    std::lock_guard lock(state_->mutex);
    OpenNode* open = openNode(*state_, file);
    if (open == nullptr) {
        return hostFailed(EBADF);
    }
    auto walked = walkToNew(*state_, at, name);
    if (!walked) {
        return failed(walked.error());
    }
    if (walked->node != nullptr) {
        return hostFailed(EEXIST);
    }
    // Raises links from 0 to 1 for an unnamed file; the open handle goes on with the same node.
    place(*state_, walked->directory, walked->name, open->node);
    return kDone;
}

void MemoryHost::adviseSequential(HostFile) {}

HostResult<std::string> MemoryHost::temporaryDirectory() {
    // No lock here: addDirectory takes it, and does nothing when the folder is there.
    addDirectory("/tmp");
    return std::string("/tmp");
}

HostResult<HostFile> MemoryHost::openScratchFile() {
    std::lock_guard lock(state_->mutex);
    OpenNode open;
    // Not placed anywhere: the slot holds the only pointer, so closeFile frees the contents.
    open.node = newNode(*state_, HostEntryType::File);
    open.writing = true;
    return HostFile{addOpen(*state_, std::move(open))};
}

bool MemoryHost::isTerminal(HostStream stream) {
    switch (stream) {
        case HostStream::Input:
            return console.inputTerminal;
        case HostStream::Output:
            return console.outputTerminal;
        case HostStream::Error:
            break;
    }
    return console.errorTerminal;
}

HostResult<> MemoryHost::writeStream(HostStream stream, std::string_view text, bool) {
    if (stream == HostStream::Input) {
        return hostFailed(EBADF);
    }
    (stream == HostStream::Output ? console.output : console.error).append(text);
    // The bound counts both streams together and is tested after the text is added, so a single
    // long text may pass it before whenFull is called with the console.
    if (console.bound != 0 && console.whenFull &&
        console.output.size() + console.error.size() >= console.bound) {
        console.whenFull(console);
    }
    return kDone;
}

HostResult<std::size_t> MemoryHost::readInput(char* buffer, std::size_t size, bool) {
    // The request stays set until forgetInterrupts, so reads go on failing until then.
    if (interrupted) {
        return hostFailed(EINTR);
    }
    const std::size_t left =
        console.input.size() - std::min(console.inputRead, console.input.size());
    // Lets input end in an interrupt instead of an end of file, once what was there has been read.
    if (left == 0 && console.interruptAtInputEnd) {
        interrupted = true;
        return hostFailed(EINTR);
    }
    const std::size_t taken = std::min(size, left);
    std::memcpy(buffer, console.input.data() + console.inputRead, taken);
    console.inputRead += taken;
    return taken;
}

DosDateTime MemoryHost::localNow() {
    return now;
}

std::tm MemoryHost::localTime(std::time_t when) {
    return fieldsOfSeconds(when);
}

std::optional<std::time_t> MemoryHost::timeOfLocal(const std::tm& local) {
    return secondsOfFields(local);
}

void MemoryHost::watchInterrupts() {}

bool MemoryHost::interruptRequested() {
    return interrupted;
}

void MemoryHost::forgetInterrupts() {
    interrupted = false;
}

void MemoryHost::blockInterruptsInThisThread() {}

unsigned MemoryHost::processorCount() {
    return processors;
}

unsigned long MemoryHost::processId() {
    return kMemoryProcessId;
}

bool MemoryHost::processRunning(unsigned long id) {
    // The only process here is this one; another number is one that no longer runs.
    return id == kMemoryProcessId;
}

}  // namespace regen
