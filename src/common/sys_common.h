// sys_common: definitions every module of every deliverable shares: the fixed-width type names, TRUE and
// FALSE, the build number, the module bytes that make magic codes, lock ids and allocation origin ids,
// the common runtime's own error numbers and the request codes of process-mode callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

typedef uint8_t UCHAR;
typedef uint16_t USHORT;
typedef uint32_t ULONG;
typedef uint64_t ULONGLONG;
typedef int32_t LONG;
typedef int64_t LONGLONG;
typedef unsigned char BOOLEAN;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// The operating system's thread handle; 0 means no thread.
typedef pthread_t THREADID;
#define NULLTHREADID ((THREADID)0)

// Build number of this release; every deliverable passes it to Sys_buildno_init at start-up.
#define SYS_BUILDNO 385

// Wait time meaning "no limit" (milliseconds are unsigned 32-bit; -1 as int).
#define SYS_WAIT_FOREVER 0xFFFFFFFFu

// Results of the common runtime beyond 1 / 0 / -1.
#define SYS_ERR_INVALID_ARG (-104) // invalid argument (also: a trace file name would be too long)
#define SYS_ERR_NOT_FOUND (-117)   // file or path missing / cannot be opened
#define SYS_ERR_SETENV (-119)      // an environment variable cannot be set

// Module bytes: the mm of magic codes 0xA5A5mmss, the module number of lock/queue ids (number * 100 + n)
// and the first allocation origin id of the module's group (byte * 16).
#define SYS_MODB_SYS 0x00    // common runtime
#define SYS_MODB_COMM 0x01   // communication
#define SYS_MODB_PROT 0x03   // peer transport
#define SYS_MODB_REPL 0x05   // replication
#define SYS_MODB_PART 0x06   // partitioning
#define SYS_MODB_FILT 0x07   // request service
#define SYS_MODB_STOR 0x08   // object store
#define SYS_MODB_DISC 0x09   // discovery
#define SYS_MODB_SVRMGT 0x0B // server management
#define SYS_MODB_CLI 0x0C    // client library and management messages
#define SYS_MODB_PMI 0x0D    // invocation worker
#define SYS_MODB_BR 0x0E     // backup/restore
#define SYS_MODB_AUTH 0x0F   // authorization
#define SYS_MODB_QHASH 0x10  // query hash index
#define SYS_MODB_MTREE 0x11  // membership tree
#define SYS_MODB_DSET 0x14   // data sets
#define SYS_MODB_DTWIN 0x19  // digital-twin objects
#define SYS_MODB_WIDGET 0x20 // widgets

// Magic code of structure ss of module mm.
#define SYS_MAKE_CODE(mm, ss) (0xA5A50000u | ((ULONG)(mm) << 8) | (ULONG)(ss))

// Request codes passed to the process-mode callback (service, command-line daemon, command line).
#define SYS_REQ_START 1
#define SYS_REQ_TERM_SIGNAL 4
#define SYS_REQ_TERMINATE 5
#define SYS_REQ_CLEANUP 6
#define SYS_REQ_RESTART 7
#define SYS_REQ_SHUTDOWN 8

// A process-mode callback: takes one request code, returns nothing.
typedef void (*SYS_MODE_CB_FUNCP)(ULONG request);
