// Writes seed packages for the fuzz targets: every operation code, scripts,
// zero-size blocks and a large erase size.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backends/trust.h"
#include "bundle/writer.h"
#include "engine/trailer.h"
#include "fuzz/trust_seeds.h"

static void save(const std::string& path, const std::vector<uint8_t>& bytes,
                 const std::vector<uint8_t>& prefix = {})
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        perror(path.c_str());
        return;
    }
    fwrite(prefix.data(), 1, prefix.size(), f);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

static bundle_block block(uint32_t op, const std::string& path, size_t size, uint64_t erase = 0)
{
    bundle_block b;
    b.operation = op;
    b.target_path = path;
    b.erase_size = erase;
    b.file_mode = 0644;
    for (size_t i = 0; i < size; ++i)
        b.data.push_back((uint8_t)(i * 7 + op));
    return b;
}

static std::vector<uint8_t> bytes_of(const char* text)
{
    return std::vector<uint8_t>(text, text + strlen(text));
}

// A trailer for `package` naming the fuzz key, with a signature-shaped tail:
// version 2 adds entries for blocks 1 and 3, version 3 attributes after them.
static std::vector<uint8_t> trailer(const std::vector<uint8_t>& package, int version)
{
    static const char attributes[] = "compatible=fuzz-board\nversion=1.2\ndescription=x\n";
    uint32_t entries = version >= 2 ? 2 : 0;
    uint32_t attr_size = version == 3 ? (uint32_t)strlen(attributes) : 0;
    uint32_t fixed = version == 3   ? TRAILER_V3_FIXED_SIZE
                     : version == 2 ? TRAILER_V2_FIXED_SIZE
                                    : TRAILER_V1_FIXED_SIZE;
    uint32_t sig_size = 70;
    std::vector<uint8_t> t(fixed + entries * sizeof(trailer_entry) + attr_size + sig_size, 0);
    trailer_head head{};
    memcpy(head.magic,
           version == 3 ? TRAILER_MAGIC_V3 : version == 2 ? TRAILER_MAGIC_V2 : TRAILER_MAGIC_V1,
           TRAILER_MAGIC_SIZE);
    head.trailer_size = (uint32_t)t.size();
    sha256_of(package.data(), package.size(), head.digest);
    trusted_key_id(0, head.key_id);
    head.sig_size = sig_size;
    memcpy(t.data(), &head, sizeof head);
    const uint32_t list = sizeof head + 4;
    if (version >= 2) {
        memcpy(t.data() + sizeof head, &entries, 4);
        for (uint32_t i = 0; i < entries; ++i) {
            uint32_t index = 1 + 2 * i;
            memcpy(t.data() + list + i * sizeof(trailer_entry), &index, 4);
        }
    }
    if (version == 3) {
        uint8_t* at = t.data() + list + entries * sizeof(trailer_entry);
        memcpy(at, &attr_size, 4);
        memcpy(at + 4, attributes, attr_size);
    }
    uint8_t* sig = t.data() + t.size() - sig_size;
    sig[0] = 0x30;
    sig[1] = (uint8_t)(sig_size - 2);
    sig[2] = 0x02;
    sig[3] = 0x21;
    return t;
}

static void trust_seeds(const std::string& dir)
{
    char why[256];
    trust_reset(false);
    trust_add_keys(reinterpret_cast<const uint8_t*>(FUZZ_TRUSTED_KEY), strlen(FUZZ_TRUSTED_KEY),
                   why, sizeof why);
    std::vector<std::vector<uint8_t>> keys = {
        bytes_of(FUZZ_TRUSTED_KEY), bytes_of(FUZZ_P384_KEY),
        bytes_of((std::string(FUZZ_TRUSTED_KEY) + FUZZ_TRUSTED_KEY).c_str()),
        bytes_of("-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\n-----END EC PRIVATE KEY-----\n")};
    for (size_t i = 0; i < keys.size(); ++i)
        save(dir + "/keys-" + std::to_string(i), keys[i], {0});
    std::vector<uint8_t> package(40, 0x5a);
    for (int version : {1, 2, 3}) {
        save(dir + "/trailer-" + std::to_string(version), trailer(package, version),
             [&] {
                 std::vector<uint8_t> prefix = {1, (uint8_t)package.size()};
                 prefix.insert(prefix.end(), package.begin(), package.end());
                 return prefix;
             }());
    }
}

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s PACKAGE_SEED_DIR FAULT_SEED_DIR TRUST_SEED_DIR\n", argv[0]);
        return 2;
    }
    trust_seeds(argv[3]);
    std::vector<std::vector<uint8_t>> seeds;
    bundle_package all;
    all.begin_script = "echo begin\n";
    all.end_script = "echo end $OTA_STATUS\n";
    all.blocks = {block(OP_RAW_PARTITION, "/dev/mmcblk0p1", 5000, 8192),
                  block(OP_RAW_PARTITION, "/dev/mtd3", 300, 512),
                  block(OP_UBI_VOLUME, "/dev/ubi0_1", 100),
                  block(OP_FILE_REPLACE, "/data/a.bin", 4097),
                  block(OP_FILE_CREATE, "/data/new/b.bin", 10),
                  block(OP_FILE_DELETE, "/data/a.bin", 0),
                  block(OP_FILE_PATCH, "/data/c.bin", 64),
                  block(OP_SCRIPT, "post.sh", 20)};
    seeds.push_back(bundle_bytes(all));
    for (const bundle_block& b : all.blocks) {
        bundle_package one;
        one.blocks = {b};
        seeds.push_back(bundle_bytes(one));
    }
    bundle_package empty;
    seeds.push_back(bundle_bytes(empty));
    bundle_package zero;
    zero.blocks = {block(OP_FILE_CREATE, "/data/zero", 0), block(OP_RAW_PARTITION, "/dev/mtdblock2", 0, 0)};
    seeds.push_back(bundle_bytes(zero));
    bundle_package big;
    big.blocks = {block(OP_RAW_PARTITION, "/dev/mmcblk0p2", 16, 1ull << 40)};
    seeds.push_back(bundle_bytes(big));
    // Slot targets: one the stand-in board places, one it does not know.
    bundle_package slots;
    slots.end_script = "echo end $OTA_STATUS\n";
    slots.blocks = {block(OP_RAW_PARTITION, "@a", 300, 512), block(OP_UBI_VOLUME, "@a", 100),
                    block(OP_FILE_REPLACE, "/data/a.bin", 10),
                    block(OP_RAW_PARTITION, "@b", 10, 16)};
    seeds.push_back(bundle_bytes(slots));
    slots.blocks.pop_back();
    seeds.push_back(bundle_bytes(slots));
    // Trailers after the last block: the verdict paths after verification.
    trust_reset(false);
    for (int version : {1, 2, 3}) {
        std::vector<uint8_t> signed_package = bundle_bytes(all);
        std::vector<uint8_t> t = trailer(signed_package, version);
        for (uint8_t verdict = 0; verdict < 8; ++verdict) {
            std::vector<uint8_t> seed = signed_package;
            t[12] = verdict;          // the stand-in host reads its verdict here
            seed.insert(seed.end(), t.begin(), t.end());
            seeds.push_back(seed);
        }
    }

    for (size_t i = 0; i < seeds.size(); ++i) {
        save(std::string(argv[1]) + "/seed-" + std::to_string(i), seeds[i]);
        for (uint8_t op = 0; op < 18; op += 3)
            save(std::string(argv[2]) + "/seed-" + std::to_string(i) + "-" + std::to_string(op),
                 seeds[i], {op, 1, 0, (uint8_t)(op % 3)});
    }
    return 0;
}
