// Layer III Huffman decoding trees, built at initialisation from the shared code tables.
#include "huffman_trees.h"

#include <array>

#include "huffman_codes.h"

namespace mupa_decoder_tables {
// These selectors only point into the static pools below, and their pointers stay null until
// init_huffman_trees has first succeeded.
huffman_tree ht[32];
huffman_tree htc[2];
}  // namespace mupa_decoder_tables

namespace {

// Room for every tree: a complete code of n leaves takes 2n - 1 entries.
constexpr int TREE_POOL = 4096;
// Trees lie back to back here; at this pool size every skip distance and entry index fits int16_t.
std::array<int16_t, TREE_POOL> tree_pool;
// A tree of one leaf: a walk ends at once with value 0 and reads no bits.
const int16_t tab0[1] = {0};

// First-level lookups: one per built tree, plus table 0's.
constexpr int FAST_TREES = 20;
std::array<std::array<huff_fast_entry, 1 << HUFF_FAST_BITS>, FAST_TREES> fast_pool;

// Pair lookups with their sign bits, one per built tree plus table 0's.
std::array<std::array<huff_pair_entry, 1 << HUFF_PAIR_BITS>, FAST_TREES> pair_pool;

// Count1 lookups with their sign bits, one per count1 tree.
std::array<std::array<huff_quad_entry, 1 << HUFF_PAIR_BITS>, 2> quad_pool;

// Binary trie used while building: node children (0 = none), leaf flag and value.
constexpr int TRIE_MAX = 1024;
struct trie_node {
    // Index 0 can stand for no child because node 0 is the root, which is nobody's child.
    int16_t child[2];
    int16_t leaf;  // -1 inner node, else leaf value
};

struct trie {
    std::array<trie_node, TRIE_MAX> node;
    int used = 0;

    int add()
    {
        if (used >= TRIE_MAX)
            return -1;
        // Nodes are reset as they are handed out, so setting used to 0 is enough to empty the
        // trie.
        node[used] = {{0, 0}, -1};
        return used++;
    }
};

// Lays out the subtree of trie node n at tree[at]; returns the entries written, -1 if short.
int lay_out(const trie& t, int n, int16_t* tree, int at, int capacity)
{
    if (at >= capacity)
        return -1;
    const trie_node& nd = t.node[n];
    if (nd.leaf >= 0) {
        tree[at] = nd.leaf;
        return 1;
    }
    int size0 = 1;
    if (nd.child[0]) {
        size0 = lay_out(t, nd.child[0], tree, at + 1, capacity);
        if (size0 < 0)
            return -1;
    } else {
        if (at + 1 >= capacity)
            return -1;
        // An unused path still takes one entry, so that a walk on damaged input ends in a leaf
        // instead of running into a neighbouring subtree.
        tree[at + 1] = 0;
    }
    int size1 = 1;
    if (nd.child[1]) {
        size1 = lay_out(t, nd.child[1], tree, at + 1 + size0, capacity);
        if (size1 < 0)
            return -1;
    } else {
        if (at + 1 + size0 >= capacity)
            return -1;
        tree[at + 1 + size0] = 0;
    }
    // The skip is known only once the 0 side is laid out. For codes 00, 01 and 1 the 0 side takes
    // three entries, so the root is -3, a 1 bit moves from entry 0 to entry 4, and the tree has
    // five entries.
    tree[at] = static_cast<int16_t>(-size0);
    return 1 + size0 + size1;
}

}  // namespace

int build_huffman_tree(const uint16_t* codes, const uint8_t* lengths, const int16_t* leaf, int count,
                       int16_t* tree, int capacity)
{
    // Static storage keeps the node array off the stack, but it is shared by all calls, so two
    // builds must not run at once.
    static trie t;
    t.used = 0;
    t.add();
    for (int i = 0; i < count; i++) {
        int len = lengths[i];
        if (len < 1 || len > 24)
            return -1;
        int n = 0;
        for (int b = len - 1; b >= 0; b--) {
            if (t.node[n].leaf >= 0)
                return -1;  // a shorter code is a prefix of this one
            int bit = (codes[i] >> b) & 1;
            if (!t.node[n].child[bit]) {
                int c = t.add();
                if (c < 0)
                    return -1;
                t.node[n].child[bit] = static_cast<int16_t>(c);
            }
            n = t.node[n].child[bit];
        }
        if (t.node[n].leaf >= 0 || t.node[n].child[0] || t.node[n].child[1])
            return -1;  // duplicate code, or this code is a prefix of another
        // Leaf values must be non-negative: -1 marks an inner node here, and in the finished tree
        // the sign alone tells a skip from a leaf.
        t.node[n].leaf = leaf[i];
    }
    if (count == 0 || t.node[0].leaf >= 0)
        return -1;
    return lay_out(t, 0, tree, 0, capacity);
}

// Each index is the next bits of the stream, first bit highest. A code shorter than the index
// fills every entry that starts with it; a 3-bit code fills 32 of the 256.
void build_huffman_fast(const int16_t* tree, huff_fast_entry* fast)
{
    for (int p = 0; p < (1 << HUFF_FAST_BITS); p++) {
        int i = 0;
        int k = 0;
        while (tree[i] < 0 && k < HUFF_FAST_BITS) {
            const int bit = (p >> (HUFF_FAST_BITS - 1 - k)) & 1;
            i += 1 + (bit ? -tree[i] : 0);
            k++;
        }
        if (tree[i] >= 0)
            fast[p] = {tree[i], static_cast<uint8_t>(k)};
        else
            fast[p] = {static_cast<int16_t>(i), HUFF_FAST_CONTINUE};
    }
}

// Starting each entry as HUFF_FAST_CONTINUE lets every early exit leave the pair to the slower
// path. An entry is replaced only when code and signs both fit.
void build_huffman_pairs(const int16_t* tree, huff_pair_entry* pairs)
{
    for (int p = 0; p < (1 << HUFF_PAIR_BITS); p++) {
        pairs[p] = {0, 0, HUFF_FAST_CONTINUE};
        int i = 0;
        int len = 0;
        while (tree[i] < 0 && len < HUFF_PAIR_BITS) {
            const int bit = (p >> (HUFF_PAIR_BITS - 1 - len)) & 1;
            i += 1 + (bit ? -tree[i] : 0);
            len++;
        }
        if (tree[i] < 0)
            continue;  // a longer code
        const int x = tree[i] >> 4;
        const int y = tree[i] & 15;
        if (x == 15 || y == 15)
            continue;  // may carry escape bits
        int index[2] = {0, 0};
        const int values[2] = {x, y};
        bool fits = true;
        for (int k = 0; k < 2; k++) {
            if (values[k] == 0)
                continue;
            // The code may fit while a sign does not: a 10-bit code with a nonzero value leaves no
            // bit for it.
            if (len >= HUFF_PAIR_BITS) {
                fits = false;
                break;
            }
            const int sign = (p >> (HUFF_PAIR_BITS - 1 - len)) & 1;
            // Signs follow the code, x before y, and a zero has none. A value of 3 with sign bit 1
            // gives position 7.
            index[k] = 2 * values[k] + sign;
            len++;
        }
        if (fits)
            pairs[p] = {static_cast<uint8_t>(index[0]), static_cast<uint8_t>(index[1]), static_cast<uint8_t>(len)};
    }
}

void build_huffman_quads(const int16_t* tree, huff_quad_entry* quads)
{
    for (int p = 0; p < (1 << HUFF_PAIR_BITS); p++) {
        quads[p] = {0, HUFF_FAST_CONTINUE};
        int i = 0;
        int len = 0;
        while (tree[i] < 0 && len < HUFF_PAIR_BITS) {
            const int bit = (p >> (HUFF_PAIR_BITS - 1 - len)) & 1;
            i += 1 + (bit ? -tree[i] : 0);
            len++;
        }
        if (tree[i] < 0)
            continue;
        int units = 0;
        bool fits = true;
        for (int k = 0; k < 4; k++) {
            // Shifting before the zero test keeps each value in its own two bits. Leaf 9 (v and y
            // nonzero) with signs 0 and 1 ends as binary 01000010, or 66, and takes two bits more
            // than its code.
            units <<= 2;
            if (!((tree[i] >> (3 - k)) & 1))
                continue;
            if (len >= HUFF_PAIR_BITS) {
                fits = false;
                break;
            }
            units |= 1 + ((p >> (HUFF_PAIR_BITS - 1 - len)) & 1);
            len++;
        }
        if (fits)
            quads[p] = {static_cast<uint8_t>(units), static_cast<uint8_t>(len)};
    }
}

// Trees and lookups are built first and the selectors assigned afterwards, so a shared table can
// refer to any tree whatever its number. Each run starts again at the front of the pools and
// overwrites them in place.
int init_huffman_trees()
{
    int used = 0;
    int fast_used = 0;
    const int16_t* built[HUFFMAN_TABLE_COUNT] = {};
    const huff_fast_entry* built_fast[HUFFMAN_TABLE_COUNT] = {};
    const huff_pair_entry* built_pairs[HUFFMAN_TABLE_COUNT] = {};
    // Slot 0 of both pools serves tables without codes: every entry is a zero pair of length 0.
    build_huffman_fast(tab0, fast_pool[fast_used].data());
    build_huffman_pairs(tab0, pair_pool[fast_used].data());
    const huff_fast_entry* fast0 = fast_pool[fast_used].data();
    const huff_pair_entry* pairs0 = pair_pool[fast_used++].data();
    int16_t leaf[256];
    for (int num = 0; num < HUFFMAN_TABLE_COUNT; num++) {
        const huffman_code_table& c = huffman_codes[num];
        if (c.count == 0 || c.code_table != num)
            continue;  // no codes, or shares another table's tree
        for (int i = 0; i < c.count; i++) {
            if (num >= HUFFMAN_COUNT1_A)
                leaf[i] = static_cast<int16_t>(i);  // 8v + 4w + 2x + y
            else
                leaf[i] = static_cast<int16_t>((i / c.xlen) * 16 + i % c.xlen);
        }
        int n = build_huffman_tree(c.codes, c.lengths, leaf, c.count, tree_pool.data() + used,
                                   TREE_POOL - used);
        if (n < 0)
            return -1;
        built[num] = tree_pool.data() + used;
        used += n;
        // Slot 0 is already taken, so FAST_TREES leaves room for 19 built trees.
        if (fast_used >= FAST_TREES)
            return -1;
        build_huffman_fast(built[num], fast_pool[fast_used].data());
        build_huffman_pairs(built[num], pair_pool[fast_used].data());
        built_fast[num] = fast_pool[fast_used].data();
        built_pairs[num] = pair_pool[fast_used++].data();
    }
    for (int num = 0; num < 32; num++) {
        const huffman_code_table& c = huffman_codes[num];
        const bool coded = c.count && built[c.code_table];
        // linbits comes from the table itself even when the tree is another's, since tables
        // sharing a tree may differ in it.
        ht[num].linbits = c.linbits;
        ht[num].table = coded ? built[c.code_table] : tab0;
        ht[num].fast = coded ? built_fast[c.code_table] : fast0;
        ht[num].pairs = coded ? built_pairs[c.code_table] : pairs0;
    }
    for (int k = 0; k < 2; k++) {
        const int num = HUFFMAN_COUNT1_A + k;
        build_huffman_quads(built[num] ? built[num] : tab0, quad_pool[k].data());
        // Count1 values are at most 1, so linbits is 0, and the pair lookup is null because these
        // leaves are not x * 16 + y.
        htc[k] = {0, built[num] ? built[num] : tab0, built[num] ? built_fast[num] : fast0, nullptr,
                  quad_pool[k].data()};
    }
    return 0;
}
