// The exported permission-group and membership functions: each checks its
// arguments in the documented order (after the library and handle checks),
// hands the work to the groups layer and lets no exception out.
#include "groups/groups.h"

#include "api/boundary.h"
#include "api/session_access.h"
#include "api/utf8_text.h"
#include "groups/members.h"
#include "kivolib.h"
#include "protocol/wire_string.h"

using namespace kivo;
using protocol::ApplicationSession;
using api::WithSession;

namespace {

bool IsValidGroupName(const CountedString* name) {
  return protocol::ValidateCountedString(name, true, protocol::kGroupNameLimit);
}

// Adding and removing members: the array must be there, whatever the count.
uint32_t ChangeMembers(ResultCode (*change)(ApplicationSession*, uint32_t, uint32_t, uint32_t, const uint32_t*),
                       ApplicationHandle handle, uint32_t groupScope, uint32_t group, uint32_t memberCount,
                       const uint32_t* members) {
  return api::Guard([&] {
    return WithSession(
        handle, [&] { return members != nullptr; },
        [&](ApplicationSession* s) { return change(s, groupScope, group, memberCount, members); });
  });
}

}  // namespace

extern "C" KIVOLIB_API uint32_t KIVOLIB_AddPermissionsGroup(ApplicationHandle handle, uint32_t groupScope,
                                                            uint32_t permissions, const CountedString* groupName,
                                                            uint32_t* groupHandle) {
  return api::Guard([&] {
    return WithSession(
        handle, [&] { return IsValidGroupName(groupName) && groupHandle != nullptr; },
        [&](ApplicationSession* s) {
          return groups::AddPermissionsGroup(s, groupScope, permissions, groupName, groupHandle);
        });
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_AddPermissionsGroupUtf8(ApplicationHandle handle, uint32_t groupScope,
                                                                uint32_t permissions, const char* groupName,
                                                                uint32_t* groupHandle) {
  return api::Guard([&] {
    const api::Utf8Input name(groupName);
    return KIVOLIB_AddPermissionsGroup(handle, groupScope, permissions, name.Counted(), groupHandle);
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_GetPermissionsGroups(ApplicationHandle handle, uint32_t groupScope,
                                                             uint32_t listSelector, uint32_t* listValue,
                                                             uint32_t* groupCount, uint32_t** groupHandles) {
  return api::Guard([&] {
    uint32_t* entries = nullptr;  // read once through groupHandles
    auto checks = [&] {
      if (listValue == nullptr || groupCount == nullptr || groupHandles == nullptr) return false;
      entries = *groupHandles;
      return entries != nullptr;
    };
    return WithSession(handle, checks, [&](ApplicationSession* s) {
      return groups::GetPermissionsGroups(s, groupScope, listSelector, listValue, groupCount, entries);
    });
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_GetPermissionsGroupAttributes(ApplicationHandle handle, uint32_t groupScope,
                                                                      uint32_t group, GroupAttributes** attributes) {
  return api::Guard([&] {
    GroupAttributes* record = nullptr;  // read once through attributes
    auto checks = [&] {
      if (attributes == nullptr) return false;
      record = *attributes;
      return record != nullptr && api::IsUsableNameRecord(record->GroupName);
    };
    return WithSession(handle, checks, [&](ApplicationSession* s) {
      return groups::GetPermissionsGroupAttributes(s, groupScope, group, record);
    });
  });
}

// Missing permissions give the original a null record, which it refuses
// where it checks the record.
extern "C" KIVOLIB_API uint32_t KIVOLIB_GetPermissionsGroupAttributesUtf8(ApplicationHandle handle, uint32_t groupScope,
                                                                          uint32_t group, char* groupName,
                                                                          uint32_t capacity, uint32_t* permissions) {
  return api::Guard([&]() -> ResultCode {
    api::Utf8Output name;
    GroupAttributes attributes{name.Room(), 0};
    GroupAttributes* record = permissions != nullptr ? &attributes : nullptr;
    const ResultCode result = KIVOLIB_GetPermissionsGroupAttributes(handle, groupScope, group, &record);
    if (result != kSuccess) return result;
    name.Take(attributes.GroupName);
    if (!name.FitsIn(groupName, capacity)) return kBufferTooSmall;
    name.WriteTo(groupName);
    *permissions = attributes.Permissions;
    return kSuccess;
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_SetPermissionsGroupName(ApplicationHandle handle, uint32_t groupScope,
                                                                uint32_t group, const CountedString* groupName) {
  return api::Guard([&] {
    return WithSession(
        handle, [&] { return IsValidGroupName(groupName); },
        [&](ApplicationSession* s) { return groups::SetPermissionsGroupName(s, groupScope, group, groupName); });
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_SetPermissionsGroupNameUtf8(ApplicationHandle handle, uint32_t groupScope,
                                                                    uint32_t group, const char* groupName) {
  return api::Guard([&] {
    const api::Utf8Input name(groupName);
    return KIVOLIB_SetPermissionsGroupName(handle, groupScope, group, name.Counted());
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_SetPermissionsGroupPermissions(ApplicationHandle handle, uint32_t groupScope,
                                                                       uint32_t group, uint32_t permissions) {
  return api::Guard([&] {
    return WithSession(handle, [&](ApplicationSession* s) {
      return groups::SetPermissionsGroupPermissions(s, groupScope, group, permissions);
    });
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_RemovePermissionsGroup(ApplicationHandle handle, uint32_t groupScope,
                                                               uint32_t group) {
  return api::Guard([&] {
    return WithSession(handle,
                       [&](ApplicationSession* s) { return groups::RemovePermissionsGroup(s, groupScope, group); });
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_AddPermissionsGroupMembers(ApplicationHandle handle, uint32_t groupScope,
                                                                   uint32_t group, uint32_t memberCount,
                                                                   const uint32_t* members) {
  return ChangeMembers(groups::AddPermissionsGroupMembers, handle, groupScope, group, memberCount, members);
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_GetPermissionsGroupMembers(ApplicationHandle handle, uint32_t groupScope,
                                                                   uint32_t group, uint32_t listSelector,
                                                                   uint32_t* listValue, uint32_t* memberCount,
                                                                   uint32_t* members) {
  return api::Guard([&] {
    return WithSession(
        handle, [&] { return listValue != nullptr && memberCount != nullptr && members != nullptr; },
        [&](ApplicationSession* s) {
          return groups::GetPermissionsGroupMembers(s, groupScope, group, listSelector, listValue, memberCount,
                                                    members);
        });
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_RemovePermissionsGroupMembers(ApplicationHandle handle, uint32_t groupScope,
                                                                      uint32_t group, uint32_t memberCount,
                                                                      const uint32_t* members) {
  return ChangeMembers(groups::RemovePermissionsGroupMembers, handle, groupScope, group, memberCount, members);
}
