// file_write_bench DIRECTORY COUNT SIZE WAY [THREADS]: the system calls of writing many small
// files, alone, in the ways a file set writer can take, to see what each step costs on a file
// system. COUNT files of SIZE bytes are written into 8 folders made below DIRECTORY (which must
// be empty or missing), the k-th file by thread k % THREADS (default 1); prints the seconds.
//
// The ways (every one ends with the file's time set on the open descriptor and closed):
//   direct      create the name itself (O_EXCL, no link followed), write
//   rename      create a temporary name, write, set user.DOSATTRIB, rename it to its name
//   rename-bare the same without the extended attribute
//   link        an unnamed file (O_TMPFILE), write, set user.DOSATTRIB, link it in by its
//               descriptor (linkat through /proc/self/fd; fails if the name exists)
//   link-bare   the same without the extended attribute
//   flink       an unnamed file, write, set user.DOSATTRIB, linked in by the descriptor itself
//               (linkat with AT_EMPTY_PATH: Linux 6.10 on, or CAP_DAC_READ_SEARCH)
//   flink-bare  the same without the extended attribute
//   direct-attr create the name itself, write, set user.DOSATTRIB
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kFolders = 8;

enum class Way { Direct, DirectAttr, Rename, RenameBare, Link, LinkBare, Flink, FlinkBare };

struct Job {
    std::vector<int> folders;
    std::size_t count = 0;
    std::size_t size = 0;
    Way way = Way::Direct;
    std::size_t threads = 1;
};

[[noreturn]] void fail(const char* what, const std::string& name) {
    std::perror((std::string(what) + " " + name).c_str());
    std::exit(1);
}

void writeOne(const Job& job, std::size_t k, const std::vector<char>& bytes) {
    const int folder = job.folders[k % kFolders];
    char name[32];
    std::snprintf(name, sizeof name, "F%07zu.TXT", k);
    char temporary[48];
    std::snprintf(temporary, sizeof temporary, ".tmp-%07zu", k);
    const bool attribute = job.way == Way::Rename || job.way == Way::Link ||
                           job.way == Way::DirectAttr || job.way == Way::Flink;
    const bool renamed = job.way == Way::Rename || job.way == Way::RenameBare;
    const bool byDescriptor = job.way == Way::Flink || job.way == Way::FlinkBare;
    const bool linked = job.way == Way::Link || job.way == Way::LinkBare || byDescriptor;
    int fd;
    if (linked) {
        fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    } else {
        fd = ::openat(folder, renamed ? temporary : name,
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    if (fd < 0) {
        fail("open", name);
    }
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        fail("write", name);
    }
    if (attribute && ::fsetxattr(fd, "user.DOSATTRIB", "0x20", 4, 0) != 0) {
        fail("fsetxattr", name);
    }
    const timespec times[2] = {{315532800, 0}, {315532800, 0}};
    if (::futimens(fd, times) != 0) {
        fail("futimens", name);
    }
    if (renamed && ::renameat(folder, temporary, folder, name) != 0) {
        fail("renameat", name);
    }
    if (byDescriptor) {
        if (::linkat(fd, "", folder, name, AT_EMPTY_PATH) != 0) {
            fail("linkat", name);
        }
    } else if (linked) {
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        if (::linkat(AT_FDCWD, self, folder, name, AT_SYMLINK_FOLLOW) != 0) {
            fail("linkat", name);
        }
    }
    if (::close(fd) != 0) {
        fail("close", name);
    }
}

void writeShare(const Job& job, std::size_t first) {
    std::vector<char> bytes(job.size);
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        bytes[at] = static_cast<char>('a' + at % 26);
    }
    for (std::size_t k = first; k < job.count; k += job.threads) {
        writeOne(job, k, bytes);
    }
}

bool parseWay(const std::string& text, Way& way) {
    static const std::pair<const char*, Way> kWays[] = {
        {"direct", Way::Direct}, {"direct-attr", Way::DirectAttr},
        {"rename", Way::Rename}, {"rename-bare", Way::RenameBare},
        {"link", Way::Link},     {"link-bare", Way::LinkBare},
        {"flink", Way::Flink},   {"flink-bare", Way::FlinkBare},
    };
    for (const auto& [name, value] : kWays) {
        if (text == name) {
            way = value;
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    Job job;
    if ((argc != 5 && argc != 6) || std::atol(argv[2]) <= 0 || !parseWay(argv[4], job.way) ||
        (argc == 6 && std::atol(argv[5]) <= 0)) {
        std::fprintf(stderr,
                     "usage: file_write_bench DIRECTORY COUNT SIZE "
                     "direct|direct-attr|rename|rename-bare|link|link-bare|flink|flink-bare "
                     "[THREADS]\n");
        return 2;
    }
    job.count = static_cast<std::size_t>(std::atol(argv[2]));
    job.size = static_cast<std::size_t>(std::atol(argv[3]));
    job.threads = argc == 6 ? static_cast<std::size_t>(std::atol(argv[5])) : 1;
    const std::string root = argv[1];
    ::mkdir(root.c_str(), 0777);
    const auto start = std::chrono::steady_clock::now();
    for (int folder = 0; folder < kFolders; ++folder) {
        char name[16];
        std::snprintf(name, sizeof name, "/D%d", folder);
        const std::string path = root + name;
        if (::mkdir(path.c_str(), 0777) != 0) {
            fail("mkdir", path);
        }
        job.folders.push_back(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    std::vector<std::thread> threads;
    for (std::size_t first = 1; first < job.threads; ++first) {
        threads.emplace_back(writeShare, std::cref(job), first);
    }
    writeShare(job, 0);
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::printf("%.3f\n", seconds.count());
    return 0;
}
