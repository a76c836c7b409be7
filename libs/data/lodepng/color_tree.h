// A map from RGBA colours (8 bits per channel) to palette indices, used by
// the colour conversion, the colour profile and the palette orderings.
//
// The map is a 16-ary tree of depth 8: level k (from the root) is chosen by
// bit k of the four channels (child 8 * R bit + 4 * G bit + 2 * B bit +
// A bit), so every lookup takes exactly eight steps whatever the number of
// colours, and no hashing or sorting is involved.
#pragma once

struct ColorTree {
    ColorTree* children[16];
    int index;  // -1 when no colour ends here
};

void color_tree_init(ColorTree* tree);
void color_tree_cleanup(ColorTree* tree);
// The index of the colour, or -1 when it is not in the tree.
int color_tree_get(const ColorTree* tree, unsigned char r, unsigned char g, unsigned char b,
                   unsigned char a);
int color_tree_has(const ColorTree* tree, unsigned char r, unsigned char g, unsigned char b,
                   unsigned char a);
// Adds the colour with `index`, replacing the index of a colour already
// there. 0, or 83 when a node can't be allocated (the tree stays usable).
unsigned color_tree_add(ColorTree* tree, unsigned char r, unsigned char g, unsigned char b,
                        unsigned char a, unsigned index);
