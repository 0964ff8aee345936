/*
 * Joins the folder's stored path and a name through joinPath.
 */
#include "platform/protected_folder.h"

#include "platform/files.h"

namespace orsan::platform {

std::string ProtectedFolder::file(const std::string& name) const { return joinPath(path_, name); }

}  // namespace orsan::platform
