# Run by CPack after it has installed the package's files into its staging folder and
# before it archives them (CPACK_PRE_BUILD_SCRIPTS): fixes the package's time and
# writes its bill of materials into the staging folder.
#
# The time of every file and archive member is SOURCE_DATE_EPOCH (CPack's archive
# writer takes it from the environment): the caller's, else the last commit's, else
# the latest changelog entry's. Two builds of one commit make the same package.

set(source_dir "${CPACK_MORVANE_SOURCE_DIR}")
# The tree may belong to another user than the one who builds.
set(git git -c "safe.directory=${source_dir}" -C "${source_dir}")

execute_process(COMMAND ${git} rev-parse HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_failed)
if(git_failed)
  set(commit "NOASSERTION")
endif()

if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  if(NOT git_failed)
    execute_process(COMMAND ${git} log -1 --format=%ct
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  else()
    execute_process(COMMAND dpkg-parsechangelog -l "${source_dir}/packaging/changelog" -S Timestamp
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()

set(modified "")
if(NOT git_failed)
  # Tracked files changed since the commit: the bill says so.
  # Read-only: no index refresh in a tree that another user may be working in.
  execute_process(COMMAND ${git} --no-optional-locks status --porcelain --untracked-files=no
    OUTPUT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status STREQUAL "")
    set(modified --modified)
  endif()
endif()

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
