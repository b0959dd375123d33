// filt_dt_stats: the digital-twin statistics of this host. While a twin grid runs here, a collector thread
// counts the objects of every application in the partitions this host masters every ten seconds and
// records, on each twin grid, the count and data bytes of its model's application (the twin instances'
// states). A client reads them with a read of a partition key of the application (read option
// VESKLIB_READ_DT_STATS): the host answers from its twin grid when it masters that partition.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vesk/vesklib.h"

struct FILT_STATE;
struct FILT_SERVE_CTX;
struct STOR_APPCT_DESCR;

#define FILT_DT_STATS_PERIOD_MS 10000u

// ---- pure ----------------------------------------------------------------------------------------------
// The statistics of application app_id from the per-application counts of this host's stores: zero when
// the application has no object here.
MGTI_DT_STATS Filt_dt_counts_of(uint32_t app_id, const STOR_APPCT_DESCR* recs, size_t n);

// The answer to a twin statistics read: 1 with *out filled from the twin grid's counts (grid non-null),
// CLMSG_NOT_FOUND when no twin grid of the application runs here (grid null), CLMSG_NOT_MASTER when this
// host does not master the partition read.
int32_t Filt_dt_stats_answer(bool mastered, const MGTI_DT_STATS* grid, MGTI_DT_STATS* out);

// ---- the twin grids of this host (filt_ig.cpp) ---------------------------------------------------------
// The twin grids running here.
uint32_t Filt_count_dt_igs(FILT_STATE* pfilt);
// Records on every twin grid the counts of its model's application.
void Filt_dt_igs_set_counts(FILT_STATE* pfilt, const STOR_APPCT_DESCR* recs, size_t n);
// The counts recorded on the first twin grid of the application; false when none runs here.
bool Filt_dt_igdescr_stats(FILT_STATE* pfilt, uint32_t app_id, MGTI_DT_STATS* out);

// ---- the collector and the read (filt_dt_stats.cpp) ----------------------------------------------------
// Starts the collector thread once per process (at the first twin grid); later calls do nothing.
void Filt_start_dt_stats_collector(FILT_STATE* pfilt);
// One round of the collector: counts the objects of this host's mastered stores and records them on the
// twin grids. False when the counts could not be made (no memory), traced.
bool Filt_dt_stats_collect(FILT_STATE* pfilt);
// Serves a read of a partition's twin statistics (Filt_rd_how::dt_stats); false closes the connection.
bool Filt_serve_dt_stats(FILT_SERVE_CTX* c);
