# Run by CPack after it has installed the package's files into its staging folder and
# before it archives them (CPACK_PRE_BUILD_SCRIPTS): fixes the package's time and
# writes its bill of materials into the staging folder.
#
# The time of every file and archive member is SOURCE_DATE_EPOCH (CPack's archive
# writer takes it from the environment): the caller's, else the last commit's, else
# the latest changelog entry's. Two builds of one commit make the same package.

set(source_dir "${CPACK_MORVANE_SOURCE_DIR}")
include("${CMAKE_CURRENT_LIST_DIR}/source_state.cmake")

set(targets)
foreach(target IN LISTS CPACK_MORVANE_TARGETS)
  list(APPEND targets --target ${target})
endforeach()

foreach(tool IN LISTS CPACK_MORVANE_TOOLS)
  list(APPEND targets --tool ${tool})
endforeach()

set(root "${CPACK_TEMPORARY_DIRECTORY}")
execute_process(
  COMMAND /usr/bin/python3 "${source_dir}/packaging/bom.py"
    --root "${root}" --build "${CPACK_MORVANE_BUILD_DIR}" --source "${source_dir}"
    --arch "${CPACK_MORVANE_DEB_ARCH}" --multiarch "${CPACK_MORVANE_MULTIARCH}"
    --version "${CPACK_PACKAGE_VERSION}" --commit "${commit}" --epoch "$ENV{SOURCE_DATE_EPOCH}"
    ${modified} ${targets} --ninja "${CPACK_MORVANE_NINJA}"
    --output "${root}${CPACK_MORVANE_BOM}"
  COMMAND_ERROR_IS_FATAL ANY)
