// The loader's plug-in, what it hands over and the owners of what it opens,
// by fithost's own names.
#pragma once

#include "loader/fit_loader.h"
#include "loader/handed_over.h"
#include "loader/handles.h"

namespace fithost {

using fit::loader::FileHandle;
using fit::loader::FitPlugin;
using fit::loader::LayerHandle;
using fit::loader::takeList;
using fit::loader::takeMapToPixelTransform;
using fit::loader::takeString;
using fit::loader::TransformTexts;

}  // namespace fithost
