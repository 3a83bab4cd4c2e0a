// The 64 steps of an MD5 block (RFC 1321) in order: the round function, the four state words
// as the step takes them, the message word, the constant and the shift. Expanded by the
// one-message and the eight-lane compressions alike.
#pragma once

// Lists the rows of the MD5 block once, so that each expansion only defines what STEP does with a
// row. The state words change roles instead of values: the argument order rotates from a, b, c, d
// to d, a, b, c, and after four rows it is back at the start, so no copying between steps is
// needed. Rows must stay in order, because a step takes words that earlier steps changed. The
// message word follows i, 5i+1, 3i+5 and 7i modulo 16 in the four groups of sixteen; row 17, for
// example, takes 86 mod 16 = 6. Nothing separates the rows, so STEP must expand to complete
// statements.
#define OVL_MD5_STEPS(STEP)                  \
    STEP(F, a, b, c, d, 0, 0xd76aa478u, 7)   \
    STEP(F, d, a, b, c, 1, 0xe8c7b756u, 12)  \
    STEP(F, c, d, a, b, 2, 0x242070dbu, 17)  \
    STEP(F, b, c, d, a, 3, 0xc1bdceeeu, 22)  \
    STEP(F, a, b, c, d, 4, 0xf57c0fafu, 7)   \
    STEP(F, d, a, b, c, 5, 0x4787c62au, 12)  \
    STEP(F, c, d, a, b, 6, 0xa8304613u, 17)  \
    STEP(F, b, c, d, a, 7, 0xfd469501u, 22)  \
    STEP(F, a, b, c, d, 8, 0x698098d8u, 7)   \
    STEP(F, d, a, b, c, 9, 0x8b44f7afu, 12)  \
    STEP(F, c, d, a, b, 10, 0xffff5bb1u, 17) \
    STEP(F, b, c, d, a, 11, 0x895cd7beu, 22) \
    STEP(F, a, b, c, d, 12, 0x6b901122u, 7)  \
    STEP(F, d, a, b, c, 13, 0xfd987193u, 12) \
    STEP(F, c, d, a, b, 14, 0xa679438eu, 17) \
    STEP(F, b, c, d, a, 15, 0x49b40821u, 22) \
    STEP(G, a, b, c, d, 1, 0xf61e2562u, 5)   \
    STEP(G, d, a, b, c, 6, 0xc040b340u, 9)   \
    STEP(G, c, d, a, b, 11, 0x265e5a51u, 14) \
    STEP(G, b, c, d, a, 0, 0xe9b6c7aau, 20)  \
    STEP(G, a, b, c, d, 5, 0xd62f105du, 5)   \
    STEP(G, d, a, b, c, 10, 0x02441453u, 9)  \
    STEP(G, c, d, a, b, 15, 0xd8a1e681u, 14) \
    STEP(G, b, c, d, a, 4, 0xe7d3fbc8u, 20)  \
    STEP(G, a, b, c, d, 9, 0x21e1cde6u, 5)   \
    STEP(G, d, a, b, c, 14, 0xc33707d6u, 9)  \
    STEP(G, c, d, a, b, 3, 0xf4d50d87u, 14)  \
    STEP(G, b, c, d, a, 8, 0x455a14edu, 20)  \
    STEP(G, a, b, c, d, 13, 0xa9e3e905u, 5)  \
    STEP(G, d, a, b, c, 2, 0xfcefa3f8u, 9)   \
    STEP(G, c, d, a, b, 7, 0x676f02d9u, 14)  \
    STEP(G, b, c, d, a, 12, 0x8d2a4c8au, 20) \
    STEP(H, a, b, c, d, 5, 0xfffa3942u, 4)   \
    STEP(H, d, a, b, c, 8, 0x8771f681u, 11)  \
    STEP(H, c, d, a, b, 11, 0x6d9d6122u, 16) \
    STEP(H, b, c, d, a, 14, 0xfde5380cu, 23) \
    STEP(H, a, b, c, d, 1, 0xa4beea44u, 4)   \
    STEP(H, d, a, b, c, 4, 0x4bdecfa9u, 11)  \
    STEP(H, c, d, a, b, 7, 0xf6bb4b60u, 16)  \
    STEP(H, b, c, d, a, 10, 0xbebfbc70u, 23) \
    STEP(H, a, b, c, d, 13, 0x289b7ec6u, 4)  \
    STEP(H, d, a, b, c, 0, 0xeaa127fau, 11)  \
    STEP(H, c, d, a, b, 3, 0xd4ef3085u, 16)  \
    STEP(H, b, c, d, a, 6, 0x04881d05u, 23)  \
    STEP(H, a, b, c, d, 9, 0xd9d4d039u, 4)   \
    STEP(H, d, a, b, c, 12, 0xe6db99e5u, 11) \
    STEP(H, c, d, a, b, 15, 0x1fa27cf8u, 16) \
    STEP(H, b, c, d, a, 2, 0xc4ac5665u, 23)  \
    STEP(I, a, b, c, d, 0, 0xf4292244u, 6)   \
    STEP(I, d, a, b, c, 7, 0x432aff97u, 10)  \
    STEP(I, c, d, a, b, 14, 0xab9423a7u, 15) \
    STEP(I, b, c, d, a, 5, 0xfc93a039u, 21)  \
    STEP(I, a, b, c, d, 12, 0x655b59c3u, 6)  \
    STEP(I, d, a, b, c, 3, 0x8f0ccc92u, 10)  \
    STEP(I, c, d, a, b, 10, 0xffeff47du, 15) \
    STEP(I, b, c, d, a, 1, 0x85845dd1u, 21)  \
    STEP(I, a, b, c, d, 8, 0x6fa87e4fu, 6)   \
    STEP(I, d, a, b, c, 15, 0xfe2ce6e0u, 10) \
    STEP(I, c, d, a, b, 6, 0xa3014314u, 15)  \
    STEP(I, b, c, d, a, 13, 0x4e0811a1u, 21) \
    STEP(I, a, b, c, d, 4, 0xf7537e82u, 6)   \
    STEP(I, d, a, b, c, 11, 0xbd3af235u, 10) \
    STEP(I, c, d, a, b, 2, 0x2ad7d2bbu, 15)  \
    STEP(I, b, c, d, a, 9, 0xeb86d391u, 21)
