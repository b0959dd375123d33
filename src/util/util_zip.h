/* Zip archives: read, write and append PKZIP archives, one entry at a time, and unpack or build whole
 * archives. Used to read digital-twin model packages. Results: 0 (or a count or size) on success, -1 on
 * failure, unless a function says otherwise; nothing is traced.
 *
 * Names inside archives always use "/" separators: a backslash in a name given by the caller or read
 * from an archive becomes "/". The archive format has no 64-bit extensions: at most 65,535 entries and
 * 0xFFFFFFFF bytes per archive written.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct zip_t;

/* Low 4 bits of the level: deflate level 0 (stored) to 10; a negative level means 6. */
#define ZIP_DEFAULT_COMPRESSION_LEVEL 6
/* Level flag for data that is already compressed: entries cannot be written with it. */
#define ZIP_FLAG_COMPRESSED_DATA 0x0400

/* mode: 'r' read, 'w' create (replaces an existing file), 'a' append to an existing archive. */
struct zip_t* zip_open(const char* zipname, int level, char mode);
void zip_close(struct zip_t* zip);

int zip_entry_open(struct zip_t* zip, const char* entryname);
int zip_entry_openbyindex(struct zip_t* zip, int index);
int zip_entry_close(struct zip_t* zip);
const char* zip_entry_name(struct zip_t* zip);
int zip_entry_index(struct zip_t* zip);
int zip_entry_isdir(struct zip_t* zip);
unsigned long long zip_entry_size(struct zip_t* zip);
unsigned int zip_entry_crc32(struct zip_t* zip);

int zip_entry_write(struct zip_t* zip, const void* buf, size_t bufsize);
int zip_entry_fwrite(struct zip_t* zip, const char* filename);

/* Reads the current entry into a new buffer from malloc (the caller frees it with free). */
ssize_t zip_entry_read(struct zip_t* zip, void** buf, size_t* bufsize);
ssize_t zip_entry_noallocread(struct zip_t* zip, void* buf, size_t bufsize);
int zip_entry_fread(struct zip_t* zip, const char* filename);

/* Streams the current entry: the callback gets each piece with its offset and returns the number of
 * bytes it took; anything short of the piece stops the extraction with -1. */
typedef size_t (*zip_entry_extract_cb)(void* arg, unsigned long long offset, const void* data, size_t size);
int zip_entry_extract(struct zip_t* zip, zip_entry_extract_cb on_extract, void* arg);

int zip_total_entries(struct zip_t* zip);

int zip_create(const char* zipname, const char* filenames[], size_t len);

/* Unpacks every entry under dir. Names that are absolute or climb with "..", symbolic links whose
 * targets lead out of dir, and entries that would write through a symbolic link leading out of dir, are
 * refused (-1). File modes are limited to 0755.
 * The callback, when given, gets each extracted path; a negative result stops with -1. */
typedef int (*zip_extract_cb)(const char* filename, void* arg);
int zip_extract(const char* zipname, const char* dir, zip_extract_cb on_extract, void* arg);

#ifdef __cplusplus
}
#endif
