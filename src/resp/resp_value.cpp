// Redis-protocol support library: how values are held. Owns the key entry (header, key and value area in one
// allocation), strings inline or apart, packed collections (few short elements in one flat buffer) and their
// turning into general containers, and copying or moving a value to another key.
#include "resp/resp_int.h"
#include "resp/resp_stream.h"

#include <cmath>
#include <cstdlib>
#include <malloc.h>

namespace ra {

// ---- packed buffers

static size_t pack_cap(const Pack* p) {
    return malloc_usable_size(const_cast<Pack*>(p)) - sizeof(Pack);
}

Pack* pack_new() {
    Pack* p = static_cast<Pack*>(malloc(sizeof(Pack) + 8));
    if (!p)
        throw std::bad_alloc();
    p->count = 0;
    p->used = 0;
    return p;
}

void pack_free(Pack* p) {
    free(p);
}

size_t pack_bytes(const Pack* p) {
    return sizeof(Pack) + p->used;
}

size_t elem_size(size_t len) {
    size_t n = 1;
    while (len >= 0x80) {
        len >>= 7;
        n++;
    }
    return n + len;
}

static void varint_append(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back((char)(v | 0x80));
        v >>= 7;
    }
    out.push_back((char)v);
}

static const char* varint_read(const char* p, uint64_t& v) {
    v = 0;
    for (int shift = 0;; shift += 7) {
        uint8_t b = (uint8_t)*p++;
        v |= (uint64_t)(b & 0x7f) << shift;
        if (!(b & 0x80))
            return p;
    }
}

void elem_append(std::string& out, std::string_view v) {
    varint_append(out, v.size());
    out.append(v);
}

const char* elem_read(const char* p, std::string_view& out) {
    uint64_t n;
    p = varint_read(p, n);
    out = std::string_view(p, (size_t)n);
    return p + n;
}

const char* elem_skip(const char* p) {
    std::string_view v;
    return elem_read(p, v);
}

// Scores: integral values that doubles hold exactly as a zigzag varint after tag 0 (so a small set keeps -0
// as 0, as clients of small sets see it), anything else as the 8 bytes of the double after tag 1.
void score_append(std::string& out, double d) {
    if (d == std::floor(d) && std::fabs(d) < 9007199254740992.0) {
        int64_t i = (int64_t)d;
        out.push_back(0);
        varint_append(out, ((uint64_t)i << 1) ^ (uint64_t)(i >> 63));
        return;
    }
    out.push_back(1);
    char b[8];
    memcpy(b, &d, 8);
    out.append(b, 8);
}

const char* score_read(const char* p, double& d) {
    if (*p++ == 0) {
        uint64_t z;
        p = varint_read(p, z);
        d = (double)(int64_t)((z >> 1) ^ (~(z & 1) + 1));
        return p;
    }
    memcpy(&d, p, 8);
    return p + 8;
}

Pack* pack_splice(Pack* p, size_t off, size_t remove, std::string_view insert, long items_delta) {
    size_t used = p->used;
    size_t nu = used - remove + insert.size();
    if (nu > pack_cap(p)) {
        Pack* np = static_cast<Pack*>(realloc(p, sizeof(Pack) + nu));
        if (!np)
            throw std::bad_alloc();
        p = np;
    }
    char* d = p->data();
    memmove(d + off + insert.size(), d + off + remove, used - off - remove);
    if (!insert.empty())
        memcpy(d + off, insert.data(), insert.size());
    p->used = (uint32_t)nu;
    p->count = (uint16_t)((long)p->count + items_delta);
    // Give back room that removals left, so a pack stays about its size.
    if (pack_cap(p) > 2 * nu + 64) {
        Pack* np = static_cast<Pack*>(realloc(p, sizeof(Pack) + nu));
        if (np)
            p = np;
    }
    return p;
}

Pack* pack_append(Pack* p, std::string_view v) {
    std::string b;
    elem_append(b, v);
    return pack_splice(p, p->used, 0, b, 1);
}

bool fits_packed(std::string_view v) {
    return v.size() <= kPackMaxElem;
}

// ---- entries

size_t Entry::vcap() const {
    return malloc_usable_size(const_cast<Entry*>(this)) - kHead - keylen - 1;
}

Entry* entry_alloc(std::string_view key, Type t, size_t varea) {
    size_t n = Entry::kHead + key.size() + 1 + std::max<size_t>(varea, sizeof(void*));
    Entry* e = static_cast<Entry*>(malloc(n));
    if (!e)
        throw std::bad_alloc();
    e->next = nullptr;
    e->keylen = (uint32_t)key.size();
    e->vlen = 0;
    e->type = t;
    e->enc = Enc::Inline;
    e->flags = 0;
    memcpy(e->key(), key.data(), key.size());
    e->key()[key.size()] = '\0';
    return e;
}

void entry_free_value(Entry* e) {
    switch (e->enc) {
    case Enc::Inline:
        break;
    case Enc::Ext:
        delete e->ptr<std::string>();
        break;
    case Enc::Packed:
        pack_free(e->pack());
        break;
    case Enc::General:
        switch (e->type) {
        case Type::List:
            delete e->ptr<ListT>();
            break;
        case Type::Hash:
            delete e->ptr<HashT>();
            break;
        case Type::Set:
            delete e->ptr<SetT>();
            break;
        case Type::ZSet:
            delete e->ptr<ZSetT>();
            break;
        case Type::Stream:
            delete e->ptr<StreamT>();
            break;
        case Type::String:
            break;
        }
        break;
    }
    e->enc = Enc::Inline;
    e->vlen = 0;
}

void entry_free(Entry* e) {
    entry_free_value(e);
    free(e);
}

std::string_view str_view(const Entry* e) {
    if (e->enc == Enc::Inline)
        return {e->varea(), e->vlen};
    return *e->ptr<std::string>();
}

void str_assign(Entry* e, std::string_view v) {
    e->flags &= (uint8_t)~Entry::kGrown;
    if (e->type == Type::String && e->enc == Enc::Ext && v.size() > e->vcap()) {
        e->ptr<std::string>()->assign(v);
        return;
    }
    entry_free_value(e);
    e->type = Type::String;
    if (v.size() <= e->vcap()) {
        memcpy(e->varea(), v.data(), v.size());
        e->vlen = (uint32_t)v.size();
        return;
    }
    e->set_ptr(new std::string(v));
    e->enc = Enc::Ext;
}

void str_assign(Entry* e, std::string&& v) {
    if (v.size() <= e->vcap() && v.size() <= kInlineMax) {
        str_assign(e, std::string_view(v));
        return;
    }
    // Large values keep the request's own buffer: no copy.
    entry_free_value(e);
    e->flags &= (uint8_t)~Entry::kGrown;
    e->type = Type::String;
    e->set_ptr(new std::string(std::move(v)));
    e->enc = Enc::Ext;
}

std::string& str_ext(Entry* e) {
    e->flags |= Entry::kGrown;
    if (e->enc != Enc::Ext) {
        auto* s = new std::string(e->varea(), e->vlen);
        e->set_ptr(s);
        e->enc = Enc::Ext;
        e->vlen = 0;
    }
    return *e->ptr<std::string>();
}

void coll_init(Entry* e) {
    e->set_ptr(pack_new());
    e->enc = Enc::Packed;
}

size_t coll_size(const Entry* e) {
    if (e->enc == Enc::Packed)
        return e->pack()->count;
    switch (e->type) {
    case Type::List:
        return e->ptr<ListT>()->size();
    case Type::Hash:
        return e->ptr<HashT>()->size();
    case Type::Set:
        return e->ptr<SetT>()->size();
    case Type::ZSet:
        return e->ptr<ZSetT>()->dict.size();
    case Type::Stream:
        return e->ptr<StreamT>()->length;
    case Type::String:
        break;
    }
    return 0;
}

void coll_to_general(Entry* e) {
    if (e->enc != Enc::Packed)
        return;
    Pack* p = e->pack();
    const char* q = p->data();
    const char* end = p->end();
    std::string_view a, b;
    switch (e->type) {
    case Type::List: {
        auto* l = new ListT;
        while (q < end) {
            q = elem_read(q, a);
            l->emplace_back(a);
        }
        e->set_ptr(l);
        break;
    }
    case Type::Hash: {
        auto* h = new HashT;
        while (q < end) {
            q = elem_read(q, a);
            q = elem_read(q, b);
            h->emplace(member_key(a), std::string(b));
        }
        e->set_ptr(h);
        break;
    }
    case Type::Set: {
        auto* s = new SetT;
        while (q < end) {
            q = elem_read(q, a);
            s->insert(SetEntry{member_hash(a), std::string(a)});
        }
        e->set_ptr(s);
        break;
    }
    case Type::ZSet: {
        auto* z = new ZSetT;
        while (q < end) {
            double d;
            q = elem_read(q, a);
            q = score_read(q, d);
            z->dict.emplace(member_key(a), d);
            z->tree.insert(ZKey{d, std::string(a)});
        }
        e->set_ptr(z);
        break;
    }
    case Type::String:
    case Type::Stream:
        return;
    }
    pack_free(p);
    e->enc = Enc::General;
}

size_t value_area_for(const Entry* src) {
    return src->enc == Enc::Inline ? src->vlen : sizeof(void*);
}

void value_move(Entry* dst, Entry* src) {
    if (src->enc == Enc::Inline) {
        str_assign(dst, str_view(src));
        return;
    }
    entry_free_value(dst);
    dst->type = src->type;
    dst->enc = src->enc;
    memcpy(dst->varea(), src->varea(), sizeof(void*));
    src->enc = Enc::Inline;
    src->vlen = 0;
}

void value_copy(Entry* dst, const Entry* src) {
    if (src->type == Type::String) {
        str_assign(dst, str_view(src));
        return;
    }
    entry_free_value(dst);
    dst->type = src->type;
    if (src->enc == Enc::Packed) {
        const Pack* p = src->pack();
        Pack* np = static_cast<Pack*>(malloc(sizeof(Pack) + std::max<size_t>(p->used, 8)));
        if (!np)
            throw std::bad_alloc();
        memcpy(np, p, sizeof(Pack) + p->used);
        dst->set_ptr(np);
        dst->enc = Enc::Packed;
        return;
    }
    switch (src->type) {
    case Type::List:
        dst->set_ptr(new ListT(*src->ptr<ListT>()));
        break;
    case Type::Hash:
        dst->set_ptr(new HashT(*src->ptr<HashT>()));
        break;
    case Type::Set:
        dst->set_ptr(new SetT(*src->ptr<SetT>()));
        break;
    case Type::ZSet:
        dst->set_ptr(new ZSetT(*src->ptr<ZSetT>()));
        break;
    case Type::Stream:
        dst->set_ptr(new StreamT(*src->ptr<StreamT>()));
        break;
    case Type::String:
        break;
    }
    dst->enc = Enc::General;
}

} // namespace ra
