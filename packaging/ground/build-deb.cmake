# Builds the ground's package, morvane-ground_<version>_all.deb: the fleet's rules,
# board, Alertmanager and ground examples, and the fleet guide. No program, so one
# package serves every architecture. Run by the morvane-ground-deb target:
#
#   cmake -DSOURCE_DIR=... -DOUT_DIR=... -DVERSION=... -DMAINTAINER=... -P build-deb.cmake
#
# The file times are the last commit's (or SOURCE_DATE_EPOCH's), so that the same
# commit makes the same package; its bill of materials is in its doc folder.
foreach(var SOURCE_DIR OUT_DIR VERSION MAINTAINER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build-deb.cmake: -D${var}=... is missing")
  endif()
endforeach()

set(fleet ${SOURCE_DIR}/packaging/fleet)
set(root ${OUT_DIR}/morvane-ground)
file(REMOVE_RECURSE ${root})
set(share ${root}/usr/share/morvane-ground)
set(doc ${root}/usr/share/doc/morvane-ground)
file(MAKE_DIRECTORY ${share}/consoles ${doc} ${root}/DEBIAN)

set(mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(COPY ${fleet}/prometheus-central.yml ${fleet}/web-ground.yml ${fleet}/fleet-rules.yml
  ${fleet}/alertmanager.yml DESTINATION ${share} FILE_PERMISSIONS ${mode})
file(COPY ${fleet}/fleet-board.html DESTINATION ${share}/consoles FILE_PERMISSIONS ${mode})
file(COPY ${SOURCE_DIR}/docs/fleet.md ${SOURCE_DIR}/docs/fleet-board.png ${SOURCE_DIR}/packaging/copyright
  DESTINATION ${doc} FILE_PERMISSIONS ${mode})

execute_process(COMMAND gzip -9 -n -c ${SOURCE_DIR}/packaging/changelog
  OUTPUT_FILE ${doc}/changelog.gz RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip of the changelog failed")
endif()

# The time of every file, and of the bill: the caller's SOURCE_DATE_EPOCH, else the
# last commit's, else the latest changelog entry's, as for the train's package.
set(source_dir ${SOURCE_DIR})
include(${SOURCE_DIR}/packaging/source_state.cmake)

# The bill of materials: the package and its files; nothing compiled goes in.
execute_process(
  COMMAND python3 ${SOURCE_DIR}/packaging/bom.py --files-only --name morvane-ground --root ${root}
    --build ${OUT_DIR} --source ${SOURCE_DIR} --arch all --multiarch none --version ${VERSION}
    --commit ${commit} --epoch ${epoch} ${modified} --output ${doc}/morvane-ground.cdx.json
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "bom.py failed")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${root} ${root}/usr/*)
list(SORT files)
set(md5sums "")
set(size 0)
foreach(f IN LISTS files)
  file(MD5 ${root}/${f} sum)
  string(APPEND md5sums "${sum}  ${f}\n")
  file(SIZE ${root}/${f} bytes)
  math(EXPR size "${size} + ${bytes}")
endforeach()
math(EXPR size "(${size} + 1023) / 1024")
file(WRITE ${root}/DEBIAN/md5sums "${md5sums}")

file(WRITE ${root}/DEBIAN/control
"Package: morvane-ground
Version: ${VERSION}
Architecture: all
Maintainer: ${MAINTAINER}
Installed-Size: ${size}
Recommends: prometheus, prometheus-alertmanager
Suggests: apache2-utils
Section: net
Priority: optional
Description: ground side of a fleet of morvane trains
 The configuration of the ground's Prometheus that receives every train's
 morvane metrics by remote write over TLS with a credential per train, the
 fleet's recording and alert rules, an Alertmanager configuration grouping
 the alerts by train, and the fleet board: one self-contained HTML page,
 served by Prometheus as a console template, that shows every train.
 .
 Nothing in it runs by itself: the files are examples to copy into
 /etc/prometheus, as the fleet guide in /usr/share/doc/morvane-ground says.
")
file(CHMOD ${root}/DEBIAN/control ${root}/DEBIAN/md5sums ${doc}/changelog.gz PERMISSIONS ${mode})

# The folders' modes whatever the umask, as dpkg-deb and lintian want them.
execute_process(COMMAND find ${root} -type d -exec chmod 0755 {} +)
execute_process(COMMAND find ${root} -exec touch --no-dereference --date=@${epoch} {} +)
set(deb ${OUT_DIR}/morvane-ground_${VERSION}_all.deb)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch}
    dpkg-deb --root-owner-group -Zxz --build ${root} ${deb}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg-deb --build failed")
endif()
message(STATUS "built ${deb}")
