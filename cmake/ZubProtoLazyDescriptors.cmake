# cmake -DFILE=<x.pb.cc> -P ZubProtoLazyDescriptors.cmake
# Removes the start-up registration of a generated file's schema (see
# LAZY_DESCRIPTORS in ZubProto.cmake) and fails when protoc's output no longer
# has the one line this expects, so a new protoc cannot silently undo it.
cmake_minimum_required(VERSION 3.25)
file(READ "${FILE}" text)
# Matched without its closing ";", which would split the match list in two.
set(registration "\nPROTOBUF_ATTRIBUTE_INIT_PRIORITY2 static ::_pbi::AddDescriptorsRunner dynamic_init_dummy_[A-Za-z0-9_]+\\(&descriptor_table_[A-Za-z0-9_]+\\)")
string(REGEX MATCHALL "${registration}" found "${text}")
list(LENGTH found count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${FILE}: expected one schema registration at start-up, found ${count}")
endif()
string(REGEX REPLACE "${registration};" "\n// Schema registration at start-up removed: it happens on first use." text "${text}")
file(WRITE "${FILE}" "${text}")
