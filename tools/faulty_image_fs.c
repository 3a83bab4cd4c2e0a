/* A small FUSE file system for tests of failing sources: it serves one image file, read-only,
 * as <mount point>/<image file name>, and makes chosen sectors unreadable (EIO) or slow.
 *
 *   faulty_image_fs [--sector-size N] [--bad OFFSET+LENGTH]... [--slow OFFSET+LENGTH@MS]...
 *                   [--log FILE] IMAGE MOUNTPOINT [FUSE options, e.g. -f]
 *
 * Offsets and lengths are bytes and are widened to whole sectors. Every read is passed through
 * unbuffered (direct_io) so each read request reaches this program: a request that touches a bad
 * sector fails with EIO as a whole, one that touches a slow range waits MS milliseconds first.
 * The kernel splits large reads into requests of at most 128 KiB to 1 MiB, so a small read of
 * a good sector next to a bad one succeeds, as it would on a failing disk. With --log, every
 * read request is appended to FILE as a line "OFFSET LENGTH" before it is served.
 *
 * Run it as the user that reads the file (fusermount3 mounts for an ordinary user); as root it
 * adds allow_other so that an unprivileged reader may read the file too.
 */
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <inttypes.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

struct range {
    uint64_t start;
    uint64_t end; /* exclusive */
    unsigned delay_ms;
};

#define MAX_RANGES 256

static int image_fd = -1;
static uint64_t image_size;
static char file_name[256];
static char file_path[260];
static struct range bad[MAX_RANGES];
static int bad_count;
static struct range slow[MAX_RANGES];
static int slow_count;
static uint64_t sector_size = 512;
static int log_fd = -1;

static int overlaps(const struct range *r, uint64_t start, uint64_t end) {
    return r->start < end && start < r->end;
}

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    (void)fi;
    memset(st, 0, sizeof(*st));
    st->st_uid = getuid();
    st->st_gid = getgid();
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, file_path) == 0) {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = (off_t)image_size;
        return 0;
    }
    return -ENOENT;
}

static int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    if (strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    fill(buf, file_name, NULL, 0, 0);
    return 0;
}

static int fs_open(const char *path, struct fuse_file_info *fi) {
    if (strcmp(path, file_path) != 0) return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

static int fs_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
    (void)path;
    (void)fi;
    if (offset < 0) return -EINVAL;
    const uint64_t start = (uint64_t)offset;
    if (start >= image_size) return 0;
    if (size > image_size - start) size = (size_t)(image_size - start);
    const uint64_t end = start + size;
    if (log_fd >= 0) {
        char line[64];
        const int n = snprintf(line, sizeof(line), "%" PRIu64 " %zu\n", start, size);
        if (write(log_fd, line, (size_t)n) != n) return -EIO;
    }
    unsigned delay = 0;
    for (int i = 0; i < slow_count; ++i) {
        if (overlaps(&slow[i], start, end) && slow[i].delay_ms > delay) delay = slow[i].delay_ms;
    }
    if (delay > 0) {
        struct timespec ts = {(time_t)(delay / 1000), (long)(delay % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    for (int i = 0; i < bad_count; ++i) {
        if (overlaps(&bad[i], start, end)) return -EIO;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(image_fd, buf + done, size - done, (off_t)(start + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (n == 0) break;
        done += (size_t)n;
    }
    return (int)done;
}

static const struct fuse_operations operations = {
    .getattr = fs_getattr,
    .open = fs_open,
    .read = fs_read,
    .readdir = fs_readdir,
};

static void usage(void) {
    fprintf(stderr,
            "usage: faulty_image_fs [--sector-size N] [--bad OFFSET+LENGTH]... "
            "[--slow OFFSET+LENGTH@MS]... [--log FILE] IMAGE MOUNTPOINT [FUSE options]\n");
    exit(2);
}

/* "OFFSET+LENGTH" or, with a delay, "OFFSET+LENGTH@MS"; widened to whole sectors. */
static void parse_range(const char *text, int with_delay, struct range *out) {
    char *end = NULL;
    errno = 0;
    const uint64_t offset = strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '+') usage();
    const char *lengthText = end + 1;
    const uint64_t length = strtoull(lengthText, &end, 0);
    if (errno != 0 || end == lengthText || length == 0) usage();
    /* Widening to whole sectors below must not wrap around. */
    if (length > UINT64_MAX - offset || offset + length > UINT64_MAX - (sector_size - 1)) usage();
    unsigned delay = 0;
    if (with_delay) {
        if (*end != '@') usage();
        const char *delayText = end + 1;
        delay = (unsigned)strtoul(delayText, &end, 0);
        if (errno != 0 || end == delayText) usage();
    }
    if (*end != '\0') usage();
    out->start = offset / sector_size * sector_size;
    out->end = (offset + length + sector_size - 1) / sector_size * sector_size;
    out->delay_ms = delay;
}

int main(int argc, char **argv) {
    /* The sector size must be known before any range is widened: take it first. */
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--sector-size") == 0) {
            sector_size = strtoull(argv[i + 1], NULL, 0);
            if (sector_size == 0) usage();
        }
    }
    char **fuseArgv = calloc((size_t)argc + 4, sizeof(char *));
    if (fuseArgv == NULL) return 1;
    int fuseArgc = 0;
    fuseArgv[fuseArgc++] = argv[0];
    const char *image = NULL;
    int i = 1;
    for (; i < argc; ++i) {
        if (strcmp(argv[i], "--sector-size") == 0 && i + 1 < argc) {
            ++i;
        } else if (strcmp(argv[i], "--bad") == 0 && i + 1 < argc) {
            if (bad_count == MAX_RANGES) usage();
            parse_range(argv[++i], 0, &bad[bad_count++]);
        } else if (strcmp(argv[i], "--slow") == 0 && i + 1 < argc) {
            if (slow_count == MAX_RANGES) usage();
            parse_range(argv[++i], 1, &slow[slow_count++]);
        } else if (strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
            log_fd = open(argv[++i], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (log_fd < 0) {
                fprintf(stderr, "faulty_image_fs: cannot open %s: %s\n", argv[i], strerror(errno));
                return 1;
            }
        } else if (argv[i][0] == '-' && argv[i][1] == '-') {
            usage();
        } else {
            break;
        }
    }
    if (argc - i < 2) usage();
    image = argv[i++];
    fuseArgv[fuseArgc++] = argv[i++]; /* the mount point */
    for (; i < argc; ++i) fuseArgv[fuseArgc++] = argv[i];
    if (getuid() == 0) {
        fuseArgv[fuseArgc++] = "-o";
        fuseArgv[fuseArgc++] = "allow_other";
    }

    image_fd = open(image, O_RDONLY | O_CLOEXEC);
    if (image_fd < 0) {
        fprintf(stderr, "faulty_image_fs: cannot open %s: %s\n", image, strerror(errno));
        return 1;
    }
    struct stat st;
    if (fstat(image_fd, &st) != 0) {
        fprintf(stderr, "faulty_image_fs: cannot stat %s: %s\n", image, strerror(errno));
        return 1;
    }
    image_size = (uint64_t)st.st_size;
    char *copy = strdup(image);
    if (copy == NULL) return 1;
    snprintf(file_name, sizeof(file_name), "%s", basename(copy));
    free(copy);
    snprintf(file_path, sizeof(file_path), "/%s", file_name);
    return fuse_main(fuseArgc, fuseArgv, &operations, NULL);
}
