// The escaped form of the text, byte by byte: the rule that every kernel
// keeps. "&amp;", "&lt;", "&gt;", "&#xD;" and "&#xA;" are the only
// references; every byte 0x80-0xFF goes out as the UTF-8 form of its
// Latin-1 character; every other byte goes as it is, and the text ends at
// its first NUL byte.
#ifndef CLIENT_TEXT_REFERENCE_H
#define CLIENT_TEXT_REFERENCE_H

// Internal linkage: the kernels' files include this with their own CPU flags.
namespace {

// Escape form of an ASCII byte, or null when it goes as it is.
constexpr const char *reference_for(unsigned char c)
{
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\r': return "&#xD;";
    case '\n': return "&#xA;";
    default: return nullptr;
    }
}

// The forms of the bytes that do not go as they are, by byte: the
// references, and the UTF-8 forms of 0x80-0xFF. Each is padded to 8 bytes so
// that it can be stored whole; the length counts.
struct Forms {
    unsigned char form[256][8];
    unsigned char length[256];
    constexpr Forms() : form(), length()
    {
        for (unsigned c = 0; c < 256; ++c) {
            const char *ref = reference_for(static_cast<unsigned char>(c));
            unsigned char n = 0;
            if (c >= 0x80) {
                form[c][n++] = static_cast<unsigned char>(0xC0 | (c >> 6));
                form[c][n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            }
            for (; ref != nullptr && ref[n] != '\0'; ++n)
                form[c][n] = static_cast<unsigned char>(ref[n]);
            length[c] = n;
        }
    }
};
constexpr Forms FORMS;

} // namespace

#endif
