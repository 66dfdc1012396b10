// The two passes over an element's text that the string serializer makes:
// the counting pass (the length of the escaped text, for Content-Length) and
// the send pass (the escaped text itself), as each kernel makes them; and the
// kernel that this CPU gets. See reference.h for the escaped form.
#ifndef CLIENT_TEXT_PASSES_H
#define CLIENT_TEXT_PASSES_H

#include <cstddef>

// The send pass works on stretches of 64 bytes of text, whose kinds of
// bytes fit in one word.
const size_t TEXT_STRETCH = 64;

// Room that the send pass needs free to write one stretch: every byte a
// 5-byte reference, and what the widest stores write beyond.
const size_t TEXT_STRETCH_ROOM = 6 * TEXT_STRETCH + TEXT_STRETCH / 2;

// Where the send pass writes: a buffer of at least TEXT_STRETCH_ROOM bytes
// that its owner empties.
struct TextOutput {
    unsigned char *data;
    size_t used;
    size_t size;
    void *owner;
    // Hands data[0, used) over and sets used to 0; non-zero on failure.
    int (*hand_over)(TextOutput *out);
    // Takes n bytes at p that go out as they are: copies them in, or sends
    // them from p once the buffer is empty; non-zero on failure.
    int (*put_plain)(TextOutput *out, const unsigned char *p, size_t n);
};

// The passes of one kernel. The counting pass measures the text at s, which
// ends at its first NUL byte, and sets *end to that byte. The send pass
// writes the escaped form of [p, end), where end is the NUL byte that ends
// the text; it returns non-zero when the output failed.
struct TextKernel {
    const char *name;
    size_t (*measure)(const unsigned char *s, const unsigned char **end);
    int (*escape)(TextOutput *out, const unsigned char *p, const unsigned char *end);
};

// The kernel that this CPU gets: the one of those that run on it which
// needs the most, chosen at its first use.
const TextKernel &text_kernel();

// Every kernel of this build, null-terminated: the portable one first, the
// others from the least that they need of the CPU to the most.
const TextKernel *const *text_kernels();

// Whether this CPU has what the kernel needs.
bool text_kernel_runs_here(const TextKernel &kernel);

#endif
