// Feeds the board's envelope reader what a hostile server or package file
// could: any bytes as an encrypted package, opened with the board's key (a
// fixed one, whose public half the seeds are sealed for), read to the end and
// finished as the verification pass does. Nothing may crash, leak or read past
// the input, and no byte may be handed on from an envelope whose header did
// not open.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "backends/envelope.h"
#include "engine/fwdeploy.h"
#include "fuzz/fuzz_host.h"
#include "source/envelope_source.h"

namespace {

// The fuzz board's key; tests/support/envelope_check.py seals the seeds for
// its public half (FUZZ_BOARD_PUBLIC in scripts/fuzz.sh).
const char BOARD_KEY[] =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIMhutFNZUzWJxEW52VYnOhYDwEAnKAp6la3QT288MpCNoAoGCCqGSM49\n"
    "AwEHoUQDQgAEt6KIqG/vgMUlbYXVfkc2ej+j2313XVplhAY03+rPjDThHiBTADLP\n"
    "YI07fKabz/zYq+l2s8LfB0qbIfSRtYhnFA==\n"
    "-----END EC PRIVATE KEY-----\n";

const uint8_t* input;
size_t input_size;
size_t input_at;

int memory_open(const char*)
{
    input_at = 0;
    return 3;
}

int memory_read(int, void* buffer, int length)
{
    size_t n = input_size - input_at < (size_t)length ? input_size - input_at : (size_t)length;
    memcpy(buffer, input + input_at, n);
    input_at += n;
    return (int)n;
}

int memory_close(int)
{
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char path[] = "/tmp/fwdeploy-fuzz-key-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, BOARD_KEY, sizeof BOARD_KEY - 1) != (ssize_t)(sizeof BOARD_KEY - 1))
        return 1;
    close(fd);
    int loaded = decryption_keys_load(path);
    unlink(path);
    fuzz_require(loaded == 0 && decryption_key_count() == 1, "the fuzz key is not taken");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    input = data;
    input_size = size;
    source_ops memory{memory_open, memory_close, memory_read, nullptr, nullptr, nullptr};
    source_ops sealed{};
    envelope_source(&memory, true, &sealed);
    // Two passes, as a run makes: the second against the key the first found.
    for (int pass = 0; pass < 2; ++pass) {
        int handle = sealed.open("package");
        if (handle < 0)
            break;
        static uint8_t buffer[8192];
        size_t handed = 0;
        int n;
        while ((n = sealed.read(handle, buffer, (int)sizeof buffer)) > 0)
            handed += (size_t)n;
        fuzz_require(handed <= size, "more bytes handed on than the envelope holds");
        if (n == 0)
            sealed.finish(handle);
        sealed.close(handle);
    }
    envelope_forget();
    return 0;
}
