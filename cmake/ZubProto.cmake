# zub_proto_library(<target> PROTOS a.proto ... [IMPORT_DIRS dir ...] [GRPC]
#                   [LAZY_DESCRIPTORS] [DEPS target ...])
#
# Compiles .proto files with protoc (and grpc_cpp_plugin when GRPC is given)
# into a static library. Generated files land under the build tree mirroring
# the proto's path relative to the source root, so code includes them as
# "quorix/api/updater/v1/updater.pb.h".
#
# LAZY_DESCRIPTORS drops the static initialiser with which generated code adds
# its schema to the descriptor pool when the program starts. Protobuf adds it
# anyway the first time a message of the file asks for its descriptor, so only
# a look-up by name before any use would miss it; the sidecar, which starts
# once per request, saves the parsing of every schema it links.
set(ZUB_PROTO_LAZY_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/ZubProtoLazyDescriptors.cmake)

function(zub_proto_library target)
  cmake_parse_arguments(ARG "GRPC;LAZY_DESCRIPTORS" "" "PROTOS;IMPORT_DIRS;DEPS" ${ARGN})
  set(out_root ${CMAKE_BINARY_DIR}/gen)
  set(srcs)
  set(hdrs)
  foreach(proto ${ARG_PROTOS})
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.proto$" "" base ${rel})
    set(outs ${out_root}/${base}.pb.cc ${out_root}/${base}.pb.h)
    set(plugin_args)
    if(ARG_GRPC)
      list(APPEND outs ${out_root}/${base}.grpc.pb.cc ${out_root}/${base}.grpc.pb.h)
      set(plugin_args --grpc_out=${out_root} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
    endif()
    set(import_args -I${CMAKE_SOURCE_DIR})
    foreach(dir ${ARG_IMPORT_DIRS})
      list(APPEND import_args -I${dir})
    endforeach()
    set(lazy_args)
    if(ARG_LAZY_DESCRIPTORS)
      set(lazy_args COMMAND ${CMAKE_COMMAND} -DFILE=${out_root}/${base}.pb.cc
        -P ${ZUB_PROTO_LAZY_SCRIPT})
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_root}
      COMMAND ${PROTOC_EXECUTABLE} ${import_args} --cpp_out=${out_root} ${plugin_args} ${abs}
      ${lazy_args}
      DEPENDS ${abs} ${PROTOC_EXECUTABLE} ${ZUB_PROTO_LAZY_SCRIPT}
      COMMENT "protoc ${rel}"
      VERBATIM)
    foreach(o ${outs})
      if(o MATCHES "\\.cc$")
        list(APPEND srcs ${o})
      else()
        list(APPEND hdrs ${o})
      endif()
    endforeach()
  endforeach()
  add_library(${target} STATIC ${srcs} ${hdrs})
  target_include_directories(${target} PUBLIC ${out_root})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
  if(ARG_GRPC)
    target_link_libraries(${target} PUBLIC PkgConfig::GRPCPP)
  endif()
  # Generated code is not ours to keep warning-free.
  target_compile_options(${target} PRIVATE -w)
endfunction()
