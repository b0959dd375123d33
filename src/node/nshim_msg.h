// nshim_msg: what a posted twin message carries and how a worker stores an instance's state. The message
// parameters are an object any writer of the model's application can put in the store, so they are
// checked before a slot thread sees them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#define NSHIM_NAME_MAX 120
#define NSHIM_MAX_PAYLOAD 4096u
#define NSHIM_SOURCE_OUTSIDE 0xFFFFFFFFu // "Source" -1: posted from outside any grid

// A checked twin message: the payload is the buffer's bytes from msg_offset on.
struct NSHIM_DT_MSG {
    char model[NSHIM_NAME_MAX + 1];
    char id[NSHIM_NAME_MAX + 1];
    uint32_t src_ig_id;
    uint32_t msg_offset;
    uint32_t payload_len;
};

// Parses the parameters of a posted message: a JSON length word, compact JSON with exactly "Model",
// "Id" (strings of 1 to 120 characters without zero bytes) and "Source" (-1 or a grid id, never 0), then
// at most 4096 payload bytes. With `expect_model` the message must name that model: a worker hosts one
// model and stores states only under its application. 1, or -1 for anything else.
int Nshim_parse_dt_msg(const uint8_t* buf, size_t len, const char* expect_model, NSHIM_DT_MSG* out);

// The instance hash: the application id of "<model>_<id>". 1, or -1 when the text cannot be hashed.
int Nshim_hdtid(const char* model, const char* id, uint32_t* hdtid);

// Stored instance object: the source grid id of the message during which the state was given, the
// state's length, the state.
struct NSHIM_INST_HDR {
    uint32_t src_ig_id;
    uint32_t len;
};
static_assert(sizeof(NSHIM_INST_HDR) == 8);

std::vector<uint8_t> Nshim_inst_obj(uint32_t src_ig_id, const void* state, uint32_t len);
