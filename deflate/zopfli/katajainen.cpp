#include "deflate/zopfli/katajainen.h"

#include <algorithm>
#include <cstring>

#include "deflate/zopfli/util.h"

namespace zopfli {

// Package-merge in brief: the leaves (symbols sorted by count) are available
// at every bit depth; a "package" at depth k pairs the two cheapest items of
// depth k-1. Choosing the 2n-2 cheapest items at the deepest list gives
// optimal lengths: a leaf's code length is the number of lists in which it
// was chosen. The boundary variant keeps only two lookahead chains per list
// and builds items lazily, so the work is O(n * maxbits) and each chain
// records, through its tails, how many leaves each list used.

namespace {

constexpr int kMaxSymbols = 288;
constexpr int kMaxBits = 15;

struct Node {
    uint64_t weight;  // total count of the chain's item
    Node* tail;       // the chain in the previous list this item continues
    int32_t count;    // number of leaves used in this list so far
};

struct Leaf {
    uint64_t weight;
    int symbol;
};

class PackageMerge {
public:
    PackageMerge(const Leaf* leaves, int numsymbols) : leaves_(leaves), numsymbols_(numsymbols) {}

    Node* NewNode(uint64_t weight, Node* tail, int32_t count) {
        ZOPFLI_CHECK(used_ < kPoolSize, "package-merge node pool");
        Node* node = &pool_[used_++];
        node->weight = weight;
        node->tail = tail;
        node->count = count;
        return node;
    }

    // One boundary step on list `top`; a package consumes the two lookahead
    // items of the list below, which are then replaced by two more steps
    // there. Run with an explicit stack in the order recursion would take.
    void Boundary(int top) {
        int stack[2 * kMaxBits + 2];
        int sp = 0;
        stack[sp++] = top;
        while (sp > 0) {
            const int k = stack[--sp];
            const int c = lists_[k][1]->count;
            if (k == 0) {
                if (c >= numsymbols_) continue;
                lists_[0][0] = lists_[0][1];
                lists_[0][1] = NewNode(leaves_[c].weight, nullptr, c + 1);
                continue;
            }
            lists_[k][0] = lists_[k][1];
            const uint64_t sum = lists_[k - 1][0]->weight + lists_[k - 1][1]->weight;
            if (c < numsymbols_ && leaves_[c].weight < sum) {
                lists_[k][1] = NewNode(leaves_[c].weight, lists_[k][0]->tail, c + 1);
            } else {
                lists_[k][1] = NewNode(sum, lists_[k - 1][1], c);
                stack[sp++] = k - 1;
                stack[sp++] = k - 1;
            }
        }
    }

    // The last step on the deepest list only decides its second chain.
    void Final(int k) {
        const int c = lists_[k][1]->count;
        const uint64_t sum = lists_[k - 1][0]->weight + lists_[k - 1][1]->weight;
        if (c < numsymbols_ && leaves_[c].weight < sum) {
            lists_[k][1] = NewNode(leaves_[c].weight, lists_[k][1]->tail, c + 1);
        } else {
            lists_[k][1]->tail = lists_[k - 1][1];
        }
    }

    void Run(int maxbits, uint32_t* lengths) {
        Node* first = NewNode(leaves_[0].weight, nullptr, 1);
        Node* second = NewNode(leaves_[1].weight, nullptr, 2);
        for (int k = 0; k < maxbits; ++k) {
            lists_[k][0] = first;
            lists_[k][1] = second;
        }
        const int steps = 2 * numsymbols_ - 5;
        for (int i = 0; i < steps; ++i) Boundary(maxbits - 1);
        Final(maxbits - 1);
        for (Node* node = lists_[maxbits - 1][1]; node; node = node->tail) {
            for (int i = 0; i < node->count; ++i) lengths[leaves_[i].symbol]++;
        }
    }

private:
    static constexpr int kPoolSize = 2 * kMaxBits * kMaxSymbols + 2;
    const Leaf* leaves_;
    int numsymbols_;
    Node* lists_[kMaxBits][2] = {};
    Node pool_[kPoolSize];
    int used_ = 0;
};

}  // namespace

void ZopfliLengthLimitedCodeLengths(const uint64_t* counts, int n, int maxbits, uint32_t* lengths) {
    ZOPFLI_CHECK(n <= kMaxSymbols && maxbits <= kMaxBits && maxbits >= 1, "n <= 288 && maxbits <= 15");
    std::memset(lengths, 0, sizeof(uint32_t) * n);

    Leaf leaves[kMaxSymbols];
    int numsymbols = 0;
    for (int i = 0; i < n; ++i) {
        if (counts[i]) {
            leaves[numsymbols].weight = counts[i];
            leaves[numsymbols].symbol = i;
            ++numsymbols;
        }
    }
    ZOPFLI_CHECK((1 << maxbits) >= numsymbols, "(1 << maxbits) >= numsymbols");
    if (numsymbols == 0) return;
    if (numsymbols == 1) {
        lengths[leaves[0].symbol] = 1;
        return;
    }
    if (numsymbols == 2) {
        lengths[leaves[0].symbol] = 1;
        lengths[leaves[1].symbol] = 1;
        return;
    }

    // Equal counts keep symbol order: sort by (count << 9) | symbol.
    std::sort(leaves, leaves + numsymbols, [](const Leaf& a, const Leaf& b) {
        return ((a.weight << 9) | static_cast<uint64_t>(a.symbol)) < ((b.weight << 9) | static_cast<uint64_t>(b.symbol));
    });

    if (numsymbols - 1 < maxbits) maxbits = numsymbols - 1;

    PackageMerge pm(leaves, numsymbols);
    pm.Run(maxbits, lengths);
}

}  // namespace zopfli
