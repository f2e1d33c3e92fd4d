#include <string>

#include "ext4kit/ext4.h"
#include "tools/tavrix-ext4/commands.h"

namespace tavrix_ext4 {

std::string KitError(int rc) {
  const char* name = nullptr;
  switch (rc) {
    case EXT4_ERR_OK: name = "EOK"; break;
    case EXT4_ERR_PERM: name = "EPERM"; break;
    case EXT4_ERR_NOENT: name = "ENOENT"; break;
    case EXT4_ERR_IO: name = "EIO"; break;
    case EXT4_ERR_NOMEM: name = "ENOMEM"; break;
    case EXT4_ERR_BUSY: name = "EBUSY"; break;
    case EXT4_ERR_EXIST: name = "EEXIST"; break;
    case EXT4_ERR_NOTDIR: name = "ENOTDIR"; break;
    case EXT4_ERR_ISDIR: name = "EISDIR"; break;
    case EXT4_ERR_INVAL: name = "EINVAL"; break;
    case EXT4_ERR_FBIG: name = "EFBIG"; break;
    case EXT4_ERR_NOSPC: name = "ENOSPC"; break;
    case EXT4_ERR_ROFS: name = "EROFS"; break;
    case EXT4_ERR_MLINK: name = "EMLINK"; break;
    case EXT4_ERR_RANGE: name = "ERANGE"; break;
    case EXT4_ERR_NAMETOOLONG: name = "ENAMETOOLONG"; break;
    case EXT4_ERR_NOTEMPTY: name = "ENOTEMPTY"; break;
    case EXT4_ERR_NOTSUP: name = "ENOTSUP"; break;
    default: break;
  }
  const std::string number = std::to_string(rc);
  return name != nullptr ? std::string(name) + " (" + number + ")" : "error " + number;
}

}  // namespace tavrix_ext4
