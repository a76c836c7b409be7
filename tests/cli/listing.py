"""Files laid out in the order a folder walk lists them: the walk takes a
folder's entries in the order the file system gives them (creation order,
either way round, on some; by a hash of the name on others, as ext4 does),
so a test that needs one file listed before another tries both orders of
creation and, failing those, other names."""

import os


def listed_before(folder, early, late):
    """True when the folder lists every name of `early` before every name
    of `late`."""
    names = os.listdir(folder)
    place = {name: i for i, name in enumerate(names)}
    return max(place[n] for n in early) < min(place[n] for n in late)


def write_listed_before(folder, make, tries=64):
    """Writes the files of make(k) -> (early, late), two lists of (name,
    bytes), for the first k = 0, 1, ... for which the folder lists every
    early file before every late one; returns that k, or None when no try
    gave that order (the files of the failed tries are removed)."""
    for k in range(tries):
        early, late = make(k)
        for first in (early + late, late + early):
            for name, data in first:
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
            if listed_before(folder, [n for n, _ in early], [n for n, _ in late]):
                return k
            for name, _ in first:
                os.remove(os.path.join(folder, name))
    return None
