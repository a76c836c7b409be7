#include "core/file_names.h"

std::array<const platform::file_place*, 7> file_names::outputs() const {
    std::array<const platform::file_place*, 7> names;
    for (size_t i = 0; i < names.size(); ++i) names[i] = &(this->*output_name_rules[i].field);
    return names;
}

file_names make_file_names(const std::string& name, const platform::open_folder* folder) {
    file_names n;
    n.ext = extension_of(name);
    // The base is the name without the extension and its "."; a name
    // without one is its own extension and base.
    n.base = n.ext.size() == name.size() ? name : name.substr(0, name.size() - n.ext.size() - 1);
    for (const output_name_rule& rule : output_name_rules) {
        platform::file_place& place = n.*rule.field;
        place.folder = folder;
        place.name = n.base;
        place.name += rule.suffix;
    }
    return n;
}
