# CPack's pre-build script for the Debian packages (cmake/packaging.cmake):
# on each package's staged files, what debhelper would do before dpkg-deb
# builds it. For each NAME of CPACK_TAVRO_PACKAGES (DIR=NAME, DIR being the
# staged directory of a component or group):
# - every directory 0755 (dh_fixperms), whatever the umask of the install;
# - usr/share/doc/NAME/copyright, and changelog.gz, a Debian changelog of
#   the project's version, dated SOURCE_DATE_EPOCH when set (dh_installdocs,
#   dh_installchangelogs);
# - the manual pages compressed with gzip -9n (dh_compress);
# - the static libraries without their debugging sections, as dh_strip
#   leaves them (CPACK_STRIP_FILES strips only programs and shared ones).
# lintian has nothing to say of the packages made so, hence no overrides.
foreach(pair IN LISTS CPACK_TAVRO_PACKAGES)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 dir)
  list(GET pair 1 name)
  set(root "${CPACK_TEMPORARY_DIRECTORY}/${dir}")
  if(NOT IS_DIRECTORY "${root}")
    message(FATAL_ERROR "debian/package.cmake: no staged files for ${name} in ${root}")
  endif()

  set(doc "${root}/usr/share/doc/${name}")
  file(MAKE_DIRECTORY "${doc}")
  file(COPY_FILE "${CPACK_TAVRO_DEBIAN_DIR}/copyright" "${doc}/copyright")
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(WRITE "${doc}/changelog" "${name} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium

  * Version ${CPACK_PACKAGE_VERSION} of tavro, packaged with CPack from its
    sources; the project's history is its git log.

 -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}
")
  file(GLOB_RECURSE pages "${root}/usr/share/man/*.[0-9]")
  foreach(file IN LISTS pages ITEMS "${doc}/changelog")
    execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "debian/package.cmake: gzip -9nf ${file} failed: ${status}")
    endif()
  endforeach()

  file(GLOB_RECURSE archives "${root}/usr/lib/*.a")
  foreach(file IN LISTS archives)
    execute_process(COMMAND strip --strip-debug --remove-section=.comment --remove-section=.note
      --enable-deterministic-archives "${file}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "debian/package.cmake: strip ${file} failed: ${status}")
    endif()
  endforeach()

  # The files this script made: 0644 (file(COPY_FILE) keeps its source's
  # mode, and file(WRITE) follows the umask).
  file(GLOB_RECURSE made "${doc}/*" "${root}/usr/share/man/*.gz")
  foreach(file IN LISTS made)
    file(CHMOD "${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
  file(GLOB_RECURSE dirs LIST_DIRECTORIES true "${root}/*")
  foreach(entry IN LISTS dirs ITEMS "${root}")
    if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
      file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
        GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
endforeach()
