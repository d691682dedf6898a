// Reader of numpy checkpoints: an .npz file is a zip archive of .npy files,
// one array per entry ("name.npy"). Entries may be stored or deflated (zlib,
// raw deflate); ZIP64 size fields are understood; every entry's CRC-32 is
// checked. Arrays must be little-endian float32 or float64 in C order and
// come out as float32 values, row-major.
//
// Everything read from the archive is checked against the bytes actually
// present before it is used as an offset or a size. A file is read entry by
// entry (open_npz, read_npz_entry), never whole.
#pragma once

#include <stdint.h>
#include <string.h>
#include <zlib.h>

#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

struct npy_array_t {
    std::string name;            // entry name without ".npy"
    std::vector<int64_t> shape;  // empty for a scalar
    std::vector<float> values;   // product of shape, row-major

    int64_t dim(size_t i) const { return i < shape.size() ? shape[i] : 1; }
};

namespace npz_detail {

inline uint32_t le16(const uint8_t *p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8); }
inline uint32_t le32(const uint8_t *p) { return le16(p) | (le16(p + 2) << 16); }
inline uint64_t le64(const uint8_t *p) { return (uint64_t)le32(p) | ((uint64_t)le32(p + 4) << 32); }

inline bool fail(std::string *error, const std::string &what) {
    *error = what;
    return false;
}

// Value of `key` in a numpy header dictionary, as the raw text after the
// colon up to the next top-level comma (parentheses kept together).
inline bool header_field(const std::string &header, const std::string &key, std::string *value) {
    const std::string quoted[2] = {"'" + key + "'", "\"" + key + "\""};
    size_t at = std::string::npos;
    for (const std::string &q : quoted)
        if ((at = header.find(q)) != std::string::npos) {
            at += q.size();
            break;
        }
    if (at == std::string::npos) return false;
    at = header.find(':', at);
    if (at == std::string::npos) return false;
    at++;
    while (at < header.size() && header[at] == ' ') at++;
    size_t end = at;
    int depth = 0;
    while (end < header.size()) {
        const char c = header[end];
        if (c == '(') depth++;
        if (c == ')') depth--;
        if ((c == ',' && depth == 0) || c == '}') break;
        end++;
    }
    *value = header.substr(at, end - at);
    return true;
}

}  // namespace npz_detail

// Parses one .npy file held in memory.
inline bool parse_npy(const uint8_t *data, size_t size, npy_array_t *array, std::string *error) {
    using namespace npz_detail;
    if (size < 10 || memcmp(data, "\x93NUMPY", 6) != 0) return fail(error, "not a .npy file");
    const int major = data[6];
    size_t header_length, header_start;
    if (major == 1) {
        header_length = le16(data + 8);
        header_start = 10;
    } else if (major == 2 || major == 3) {
        if (size < 12) return fail(error, "cut .npy header");
        header_length = le32(data + 8);
        header_start = 12;
    } else {
        return fail(error, "unknown .npy version " + std::to_string(major));
    }
    if (header_length > size - header_start) return fail(error, "cut .npy header");
    const std::string header((const char *)data + header_start, header_length);
    std::string descr, fortran, shape_text;
    if (!header_field(header, "descr", &descr) || !header_field(header, "fortran_order", &fortran) ||
        !header_field(header, "shape", &shape_text))
        return fail(error, "incomplete .npy header: " + header);
    size_t element;
    if (descr == "'<f4'" || descr == "\"<f4\"")
        element = 4;
    else if (descr == "'<f8'" || descr == "\"<f8\"")
        element = 8;
    else
        return fail(error, "unsupported element type " + descr + " (float32 or float64 only)");
    if (fortran != "False") return fail(error, "Fortran-order arrays are not supported");
    // "(a, b, )" or "(a,)" or "()"
    array->shape.clear();
    uint64_t count = 1;
    const char *p = shape_text.c_str();
    if (*p != '(') return fail(error, "bad shape " + shape_text);
    p++;
    for (;;) {
        while (*p == ' ' || *p == ',') p++;
        if (*p == ')') break;
        char *end = nullptr;
        const long long dim = strtoll(p, &end, 10);
        if (end == p || dim < 0 || dim > (1ll << 40)) return fail(error, "bad shape " + shape_text);
        array->shape.push_back(dim);
        if (dim != 0 && count > (UINT64_C(1) << 40) / (uint64_t)dim) return fail(error, "shape too large");
        count *= (uint64_t)dim;
        p = end;
    }
    const size_t body = header_start + header_length;
    if (count > (size - body) / element) return fail(error, "cut .npy data");
    array->values.resize((size_t)count);
    const uint8_t *values = data + body;
    for (uint64_t i = 0; i < count; i++) {
        if (element == 4) {
            uint32_t bits = le32(values + 4 * i);
            memcpy(&array->values[i], &bits, 4);
        } else {
            uint64_t bits = le64(values + 8 * i);
            double value;
            memcpy(&value, &bits, 8);
            array->values[i] = (float)value;
        }
    }
    return true;
}

// ---- Archives entry by entry ----------------------------------------------------

// Where an archive's bytes come from: `read` copies `count` bytes at
// `offset` (within `size`) into `out`; false when they cannot be read.
struct npz_source_t {
    uint64_t size = 0;
    std::function<bool(uint64_t offset, size_t count, uint8_t *out)> read;
};

// One entry of the central directory, its fields already checked against
// the archive's size.
struct npz_entry_t {
    std::string name;     // entry name without ".npy"
    std::string path;     // the name as stored
    uint32_t method = 0;  // 0 stored, 8 deflated
    uint32_t crc = 0;
    uint64_t packed = 0, unpacked = 0;
    uint64_t start = 0;   // first byte of the entry's data
};

namespace npz_detail {

inline bool read_bytes(const npz_source_t &source, uint64_t offset, size_t count, std::vector<uint8_t> *out) {
    out->resize(count);
    return count == 0 || source.read(offset, count, out->data());
}

// The central directory's entries, in order.
inline bool list_entries(const npz_source_t &source, std::vector<npz_entry_t> *entries_out, std::string *error) {
    const uint64_t size = source.size;
    // End of central directory: 22 bytes plus a comment of up to 65535.
    if (size < 22) return fail(error, "not a zip archive (too short)");
    const uint64_t tail_size = size < 22 + 65535 + 20 ? size : 22 + 65535 + 20;
    const uint64_t tail_start = size - tail_size;
    std::vector<uint8_t> tail;
    if (!read_bytes(source, tail_start, (size_t)tail_size, &tail)) return fail(error, "cannot read the archive");
    // The tail's bytes by archive offset.
    auto byte_at = [&](uint64_t offset) { return tail.data() + (offset - tail_start); };
    uint64_t eocd = size - 22;
    for (;;) {
        if (le32(byte_at(eocd)) == 0x06054b50 && eocd + 22 + le16(byte_at(eocd + 20)) == size) break;
        if (eocd == tail_start || size - eocd > 22 + 65535) return fail(error, "not a zip archive (no end record)");
        eocd--;
    }
    uint64_t entries = le16(byte_at(eocd + 10));
    uint64_t directory_size = le32(byte_at(eocd + 12)), directory_offset = le32(byte_at(eocd + 16));
    if (entries == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) {
        // ZIP64: a locator of 20 bytes right before the end record.
        if (eocd - tail_start < 20 || le32(byte_at(eocd - 20)) != 0x07064b50) return fail(error, "ZIP64 locator missing");
        const uint64_t record = le64(byte_at(eocd - 12));
        std::vector<uint8_t> end_record;
        if (record > size || size - record < 56 || !read_bytes(source, record, 56, &end_record) ||
            le32(end_record.data()) != 0x06064b50)
            return fail(error, "bad ZIP64 end record");
        entries = le64(end_record.data() + 32);
        directory_size = le64(end_record.data() + 40);
        directory_offset = le64(end_record.data() + 48);
    }
    if (directory_offset > size || directory_size > size - directory_offset)
        return fail(error, "central directory outside the archive");
    std::vector<uint8_t> directory;
    if (!read_bytes(source, directory_offset, (size_t)directory_size, &directory))
        return fail(error, "cannot read the central directory");
    entries_out->clear();
    uint64_t at = 0;
    for (uint64_t e = 0; e < entries; e++) {
        if (directory_size - at < 46 || le32(directory.data() + at) != 0x02014b50)
            return fail(error, "bad central directory entry");
        const uint8_t *h = directory.data() + at;
        const uint32_t flags = le16(h + 8), method = le16(h + 10), crc = le32(h + 16);
        uint64_t packed = le32(h + 20), unpacked = le32(h + 24);
        const uint64_t name_length = le16(h + 28), extra_length = le16(h + 30), comment_length = le16(h + 32);
        uint64_t local = le32(h + 42);
        if (directory_size - at - 46 < name_length + extra_length + comment_length)
            return fail(error, "cut central directory entry");
        const std::string name((const char *)h + 46, name_length);
        // ZIP64 extra field: the 64-bit values of the fields that hold all ones, in order.
        const uint8_t *extra = h + 46 + name_length;
        for (uint64_t x = 0; x + 4 <= extra_length;) {
            const uint32_t id = le16(extra + x), length = le16(extra + x + 2);
            if (x + 4 + length > extra_length) break;
            if (id == 0x0001) {
                uint64_t field = x + 4;
                uint64_t *targets[3] = {&unpacked, &packed, &local};
                const uint64_t originals[3] = {le32(h + 24), le32(h + 20), le32(h + 42)};
                for (int t = 0; t < 3; t++) {
                    if (originals[t] != 0xFFFFFFFF) continue;
                    if (field + 8 > x + 4 + length) return fail(error, "cut ZIP64 field of " + name);
                    *targets[t] = le64(extra + field);
                    field += 8;
                }
            }
            x += 4 + length;
        }
        at += 46 + name_length + extra_length + comment_length;
        if (flags & 1) return fail(error, name + ": encrypted entries are not supported");
        std::vector<uint8_t> local_header;
        if (local > size || size - local < 30 || !read_bytes(source, local, 30, &local_header) ||
            le32(local_header.data()) != 0x04034b50)
            return fail(error, name + ": bad local header");
        const uint64_t start = local + 30 + le16(local_header.data() + 26) + le16(local_header.data() + 28);
        if (start > size || packed > size - start) return fail(error, name + ": data outside the archive");
        if (unpacked > (UINT64_C(1) << 40)) return fail(error, name + ": entry too large");
        if (method != 0 && method != 8)
            return fail(error, name + ": compression method " + std::to_string(method) + " is not supported");
        if (method == 0 && packed != unpacked) return fail(error, name + ": stored sizes differ");
        npz_entry_t entry;
        entry.path = name;
        entry.name = name.size() > 4 && name.compare(name.size() - 4, 4, ".npy") == 0 ? name.substr(0, name.size() - 4)
                                                                                    : name;
        entry.method = method;
        entry.crc = crc;
        entry.packed = packed;
        entry.unpacked = unpacked;
        entry.start = start;
        entries_out->push_back(std::move(entry));
    }
    return true;
}

// The entry's bytes, inflated and checked against its CRC-32. A deflated
// entry is read a few megabytes at a time, so only the unpacked bytes are
// held whole.
inline bool entry_bytes(const npz_source_t &source, const npz_entry_t &entry, std::vector<uint8_t> *bytes,
                        std::string *error) {
    const std::string &name = entry.path;
    if (entry.method == 0) {
        if (!read_bytes(source, entry.start, (size_t)entry.packed, bytes)) return fail(error, name + ": cannot read");
    } else {
        bytes->resize((size_t)entry.unpacked);
        z_stream stream = {};
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return fail(error, "zlib initialisation failed");
        const size_t kChunk = 4u << 20;
        std::vector<uint8_t> input(entry.packed < kChunk ? (size_t)entry.packed : kChunk);
        uint64_t in_done = 0, out_left = entry.unpacked;
        stream.next_out = (Bytef *)bytes->data();
        int status = Z_OK;
        bool read_ok = true;
        while (status == Z_OK) {
            if (stream.avail_in == 0 && in_done < entry.packed) {
                const size_t count = entry.packed - in_done < input.size() ? (size_t)(entry.packed - in_done)
                                                                           : input.size();
                if (!source.read(entry.start + in_done, count, input.data())) {
                    read_ok = false;
                    break;
                }
                in_done += count;
                stream.next_in = (Bytef *)input.data();
                stream.avail_in = (uInt)count;
            }
            const uInt out_chunk = out_left > (1u << 30) ? (1u << 30) : (uInt)out_left;
            const uInt in_before = stream.avail_in;
            stream.avail_out = out_chunk;
            status = inflate(&stream, Z_NO_FLUSH);
            out_left -= out_chunk - stream.avail_out;
            if (status == Z_OK && stream.avail_in == in_before && stream.avail_out == out_chunk &&
                in_done == entry.packed)
                break;
        }
        inflateEnd(&stream);
        if (!read_ok) return fail(error, name + ": cannot read");
        if (status != Z_STREAM_END || out_left != 0) return fail(error, name + ": bad deflate data");
    }
    uLong check = crc32(0L, Z_NULL, 0);
    for (uint64_t done = 0; done < bytes->size();) {
        const uInt chunk = bytes->size() - done > (1u << 30) ? (1u << 30) : (uInt)(bytes->size() - done);
        check = crc32(check, (const Bytef *)bytes->data() + done, chunk);
        done += chunk;
    }
    if ((uint32_t)check != entry.crc) return fail(error, name + ": CRC mismatch");
    return true;
}

}  // namespace npz_detail

// Reads one entry's array; the entry's bytes are released before return.
inline bool read_npz_entry(const npz_source_t &source, const npz_entry_t &entry, npy_array_t *array,
                           std::string *error) {
    std::vector<uint8_t> bytes;
    if (!npz_detail::entry_bytes(source, entry, &bytes, error)) return false;
    array->name = entry.name;
    std::string npy_error;
    if (!parse_npy(bytes.data(), bytes.size(), array, &npy_error)) return npz_detail::fail(error, entry.path + ": " + npy_error);
    return true;
}

// Every array of an archive, in central-directory order.
inline bool read_npz_source(const npz_source_t &source, std::vector<npy_array_t> *arrays, std::string *error) {
    std::vector<npz_entry_t> entries;
    if (!npz_detail::list_entries(source, &entries, error)) return false;
    arrays->clear();
    for (const npz_entry_t &entry : entries) {
        npy_array_t array;
        if (!read_npz_entry(source, entry, &array, error)) return false;
        arrays->push_back(std::move(array));
    }
    return true;
}

// Parses a whole .npz archive held in memory; arrays in central-directory
// order.
inline bool parse_npz(const std::string &archive, std::vector<npy_array_t> *arrays, std::string *error) {
    npz_source_t source;
    source.size = archive.size();
    source.read = [&archive](uint64_t offset, size_t count, uint8_t *out) {
        if (offset > archive.size() || count > archive.size() - offset) return false;
        memcpy(out, archive.data() + offset, count);
        return true;
    };
    return read_npz_source(source, arrays, error);
}

// An .npz file open for reading one array at a time: only the central
// directory is held, so a reader of a large checkpoint keeps one array in
// memory at once.
struct npz_file_t {
    FILE *file = nullptr;
    npz_source_t source;
    std::vector<npz_entry_t> entries;

    npz_file_t() = default;
    npz_file_t(const npz_file_t &) = delete;
    npz_file_t &operator=(const npz_file_t &) = delete;
    ~npz_file_t() {
        if (file != nullptr) fclose(file);
    }
    // The entry named `name` (without ".npy"), or null.
    const npz_entry_t *find(const std::string &name) const {
        for (const npz_entry_t &entry : entries)
            if (entry.name == name) return &entry;
        return nullptr;
    }
};

inline bool open_npz(const std::string &path, npz_file_t *archive, std::string *error) {
    archive->file = fopen(path.c_str(), "rb");
    if (archive->file == nullptr || fseeko(archive->file, 0, SEEK_END) != 0)
        return npz_detail::fail(error, "cannot open " + path);
    const off_t size = ftello(archive->file);
    if (size < 0) return npz_detail::fail(error, "cannot open " + path);
    archive->source.size = (uint64_t)size;
    FILE *file = archive->file;
    archive->source.read = [file](uint64_t offset, size_t count, uint8_t *out) {
        return fseeko(file, (off_t)offset, SEEK_SET) == 0 && fread(out, 1, count, file) == count;
    };
    return npz_detail::list_entries(archive->source, &archive->entries, error);
}

inline bool read_npz(const std::string &path, std::vector<npy_array_t> *arrays, std::string *error) {
    npz_file_t archive;
    if (!open_npz(path, &archive, error)) return false;
    arrays->clear();
    for (const npz_entry_t &entry : archive.entries) {
        npy_array_t array;
        if (!read_npz_entry(archive.source, entry, &array, error)) return false;
        arrays->push_back(std::move(array));
    }
    return true;
}

// The array named `name`, or null.
inline const npy_array_t *find_array(const std::vector<npy_array_t> &arrays, const std::string &name) {
    for (const npy_array_t &array : arrays)
        if (array.name == name) return &array;
    return nullptr;
}
