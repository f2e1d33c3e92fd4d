# The Windows resources of the executables; included by the top-level
# CMakeLists.txt once every folder has defined its targets.
set(TAVRIX_RESOURCE_DIR ${CMAKE_SOURCE_DIR}/platform/win32/resources)

# The service asks for administrator rights (raw drives, the partitioning tool).
target_sources(tavrix-service PRIVATE ${TAVRIX_RESOURCE_DIR}/service.rc)
# The manifest is no source of its own: a change must rebuild the resource.
set_source_files_properties(${TAVRIX_RESOURCE_DIR}/service.rc TARGET_DIRECTORY tavrix-service
  PROPERTIES OBJECT_DEPENDS ${TAVRIX_RESOURCE_DIR}/service.manifest)

# The command-line tools run as invoked, with UTF-8 arguments.
foreach(tool tavrix tavrix-ext4)
  target_sources(${tool} PRIVATE ${TAVRIX_RESOURCE_DIR}/tool.rc)
  set_source_files_properties(${TAVRIX_RESOURCE_DIR}/tool.rc TARGET_DIRECTORY ${tool}
    PROPERTIES OBJECT_DEPENDS ${TAVRIX_RESOURCE_DIR}/tool.manifest)
endforeach()
