// The message tree every frame carries: wide keys and wide values.
#pragma once

#include <boost/property_tree/ptree.hpp>

namespace JEXUtility {

using PTREE_TYPE = boost::property_tree::wptree;

}  // namespace JEXUtility
