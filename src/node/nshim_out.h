// nshim_out: what the Node.js host sends - messages to twins, answers to a message's source, log records
// and the model's schema. The host only queues; each slot's Msg_sender thread writes to the store, so the
// host never waits for it, and at most 100,000 items wait at a time.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "vesk/vesklib.h"

struct NSHIM_MSGD;
struct NSHIM_PROC;

#define NSHIM_LOG_TAG 0xA5A5u
#define NSHIM_LOG_TEXT_MAX 4096u
#define NSHIM_SCHEMA_MAX 65536u
#define NSHIM_WGK_ENTRY_CODE 0xA5A50001u

// A log record: the two code bytes, the tag, the text (cut to 4096 characters) and its zero byte.
std::vector<uint8_t> Nshim_log_record(uint8_t c0, uint8_t c1, const char* text);
// A connector entry: the code word, then {"instanceId": id, "payload": the JSON value}. false when the
// data is not JSON.
bool Nshim_wgk_entry(const char* id, const void* data, uint32_t len, std::vector<uint8_t>* out);

// Writes an object of one of the shim's string-keyed applications (object name = the model name);
// with `queue_params`, as the entries of a log or message queue (no timeout, replicated).
int Nshim_put_string_keyed(VESKLIB_HANDLE h, const char* app, const char* name, const void* data,
                           uint32_t len, bool queue_params);

// Carries out one queued item on a Msg_sender thread's handle.
void Nshim_send_item(VESKLIB_HANDLE h, const NSHIM_PROC& proc, const NSHIM_MSGD& m);
