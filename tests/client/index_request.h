// Count and query requests of the client library's index interface, as the query tests and the query
// benchmark send them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "query_blob.h"
#include "vesk/vesklib.h"

namespace query_blob {

// An index spec: index `index` equal to v.
inline VESK_INDEX_SPEC ispec(uint16_t index, uint32_t v) {
    VESK_INDEX_SPEC s{};
    s.index = index;
    s.flags = VESK_INDEX_SPEC_FLAG_SET;
    s.value.u32_comp[0] = v;
    return s;
}

// The request: its header, then the query spec (kind VESKLIB_QUERY_USE_QUERY_SPEC) or the index specs.
inline Bytes index_request(bool count, uint32_t app, uint32_t kind, const Bytes& spec,
                           const std::vector<VESK_INDEX_SPEC>& specs) {
    Bytes req(sizeof(VESK_INDEX_HDR));
    VESK_INDEX_HDR hdr{};
    hdr.reserved = count ? VESKLIB_INDEX_OP_COUNT : VESKLIB_INDEX_OP_QUERY;
    hdr.app_id = app;
    hdr.reserved1 = kind;
    if (kind == VESKLIB_QUERY_USE_QUERY_SPEC) {
        hdr.num_index = uint32_t(spec.size());
        req.insert(req.end(), spec.begin(), spec.end());
    } else {
        hdr.num_index = uint32_t(specs.size());
        const auto* p = reinterpret_cast<const uint8_t*>(specs.data());
        req.insert(req.end(), p, p + specs.size() * sizeof(VESK_INDEX_SPEC));
    }
    std::memcpy(req.data(), &hdr, sizeof hdr);
    return req;
}

} // namespace query_blob
