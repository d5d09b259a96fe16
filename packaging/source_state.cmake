# What a package says of the source it was built from, for bom.cmake and the ground's
# build-deb.cmake: include() it with `source_dir` set. Sets
#   commit    the commit, or NOASSERTION outside a git tree
#   epoch     SOURCE_DATE_EPOCH: the caller's, else the last commit's, else the latest
#             changelog entry's; also set in the environment, where archive writers read it
#   modified  "--modified" when tracked files differ from the commit, else empty
# so that two builds of one commit make the same package.

# The tree may belong to another user than the one who builds.
set(git git -c "safe.directory=${source_dir}" -C "${source_dir}")

execute_process(COMMAND ${git} rev-parse HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_failed)
if(git_failed)
  set(commit "NOASSERTION")
endif()

if("$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
elseif(NOT git_failed)
  execute_process(COMMAND ${git} log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
else()
  execute_process(COMMAND dpkg-parsechangelog -l "${source_dir}/packaging/changelog" -S Timestamp
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")

set(modified "")
if(NOT git_failed)
  # Read-only: no index refresh in a tree that another user may be working in.
  execute_process(COMMAND ${git} --no-optional-locks status --porcelain --untracked-files=no
    OUTPUT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status STREQUAL "")
    set(modified --modified)
  endif()
endif()
