# The Debian package: `cpack -G DEB` in a build folder makes corvale_<version>_<arch>.deb from the
# install rules, installed under /usr whatever the build's own prefix (a plain `cmake --install`
# keeps /usr/local): the programs in bin, the plug-in builds in lib/corvale/<build>/, the metadata
# in share/corvale/mtx/, and, in the package only (component "service", which `cmake --install`
# leaves out), the systemd unit corvale-flow@.service and /etc/corvale/flow-example.env. The
# maintainer scripts in packaging/debian/ create the user the flows run as. The runtime
# dependencies (ICU, pugixml, rabbitmq-c, the C++ library) are found by dpkg-shlibdeps (package
# dpkg-dev, with file) from the programs themselves.

install(FILES "${PROJECT_SOURCE_DIR}/packaging/corvale-flow@.service"
        DESTINATION lib/systemd/system COMPONENT service EXCLUDE_FROM_ALL)
# An absolute destination: in the package, /etc; CPack installs it inside its own staging folder.
install(FILES "${PROJECT_SOURCE_DIR}/packaging/flow-example.env"
        DESTINATION /etc/corvale COMPONENT service EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvale)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Corvale")
set(CPACK_PACKAGE_CONTACT "Corvale maintainers <corvale@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "FIX message parser plug-in, its tools, and FIX flows between RabbitMQ queues")
set(CPACK_PACKAGE_DESCRIPTION
    "Corvale parses FIX messages into element trees and writes trees back as FIX. The package
holds the plug-in (diagnostic and production builds), the metadata of FIX.4.0 to FIXT.1.1,
tabwright, tabpeek and dictimport, and fixhost, which parses FIX files and, as a systemd
service per flow (corvale-flow@NAME), runs between two queues of a RabbitMQ broker.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Everything the install rules hold by default, then the service component.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};service;/")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The plug-in links the broker library of the same package, found where it is built.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}/broker")
# postinst creates the corvale user with adduser; the rest comes from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "rabbitmq-server, amqp-tools")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/debian/postinst"
    "${PROJECT_SOURCE_DIR}/packaging/debian/prerm"
    "${PROJECT_SOURCE_DIR}/packaging/debian/postrm"
    "${PROJECT_SOURCE_DIR}/packaging/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
