// Classes a host matrix can have: enough to test that plug-ins refuse what is not double.
#ifndef KD_HOST_MXCLASS_H
#define KD_HOST_MXCLASS_H

namespace kdhost {

enum class ClassId { Double, Single, Int32, Uint8, Logical, Char, Cell };

}  // namespace kdhost

#endif
