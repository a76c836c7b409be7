#include "core/file_names.h"

std::array<const std::string*, 7> file_names::outputs() const {
    std::array<const std::string*, 7> names;
    for (size_t i = 0; i < names.size(); ++i) names[i] = &(this->*output_name_rules[i].field);
    return names;
}

file_names make_file_names(const std::string& path) {
    file_names n;
    n.ext = extension_of(path);
    // The base is the path without the extension and its "."; a path
    // without one is its own extension and base.
    n.base = n.ext.size() == path.size() ? path : path.substr(0, path.size() - n.ext.size() - 1);
    for (const output_name_rule& rule : output_name_rules) {
        std::string& name = n.*rule.field;
        name = n.base;
        name += rule.suffix;
    }
    return n;
}
