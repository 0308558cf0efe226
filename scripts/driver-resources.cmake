# Generates the host's view of the driver's resources from their sources, so that every text
# has one source: the message table from driver/messages.mc (as the message compiler reads it)
# and the version from driver/tallix.rc (its VERSIONINFO). Run in script mode:
#
#   cmake -DMC=driver/messages.mc -DRC=driver/tallix.rc -DOUT=build/generated/driver_resources.h
#         -P scripts/driver-resources.cmake
#
# The header holds (id, symbolic name, text) for each message, with every text line ended by
# carriage return and line feed as the message compiler stores it, and the version's numbers and
# strings. Anything the generator does not understand stops the build rather than being guessed.
cmake_minimum_required(VERSION 3.25)

foreach(input MC RC OUT)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "driver-resources: ${input} is not set")
  endif()
endforeach()

# A file as a CMake list of its lines, with the characters that CMake lists treat specially
# ([, ], ; and backslash) kept as placeholders until the text is written out.
function(read_lines path out)
  file(READ "${path}" content)
  string(REPLACE "\r" "" content "${content}")
  string(REPLACE "\\" "@BACKSLASH@" content "${content}")
  string(REPLACE ";" "@SEMICOLON@" content "${content}")
  string(REPLACE "[" "@OPEN@" content "${content}")
  string(REPLACE "]" "@CLOSE@" content "${content}")
  string(REPLACE "\n" ";" content "${content}")
  set(${out} "${content}" PARENT_SCOPE)
endfunction()

# A placeholder text as the body of a C++ string literal.
function(cxx_literal text out)
  string(REPLACE "@BACKSLASH@" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "@SEMICOLON@" ";" text "${text}")
  string(REPLACE "@OPEN@" "[" text "${text}")
  string(REPLACE "@CLOSE@" "]" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# ---------------------------------------------------------------------------------------------
# The message file: names of severities and facilities with their values, then the messages.
read_lines("${MC}" mc_lines)

set(mode header)         # header, names (inside a (...) list), body (message text)
set(names_kind "")
set(message_count 0)
foreach(line IN LISTS mc_lines)
  if(mode STREQUAL "body")
    if(line STREQUAL ".")
      set(entry_${message_count}_text "${message_text}")
      math(EXPR message_count "${message_count} + 1")
      set(mode header)
      continue()
    endif()
    if(line MATCHES "%")
      message(FATAL_ERROR "driver-resources: ${MC}: insertions and escapes (%) are not supported: ${line}")
    endif()
    string(APPEND message_text "${line}\\r\\n")
    continue()
  endif()

  if(mode STREQUAL "names")
    string(REGEX MATCHALL "[A-Za-z]+=0x[0-9A-Fa-f]+" pairs "${line}")
    foreach(pair IN LISTS pairs)
      string(REGEX REPLACE "=.*" "" name "${pair}")
      string(REGEX REPLACE ".*=" "" value "${pair}")
      math(EXPR value "${value}")
      set(${names_kind}_${name} ${value})
    endforeach()
    if(line MATCHES "\\)")
      set(mode header)
    endif()
    continue()
  endif()

  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^@SEMICOLON@")
    continue()  # a blank line, or a comment that mc copies into its header
  elseif(line MATCHES "^(SeverityNames|FacilityNames)=\\((.*)$")
    set(names_kind ${CMAKE_MATCH_1})
    set(mode names)
    set(rest "${CMAKE_MATCH_2}")
    string(REGEX MATCHALL "[A-Za-z]+=0x[0-9A-Fa-f]+" pairs "${rest}")
    foreach(pair IN LISTS pairs)
      string(REGEX REPLACE "=.*" "" name "${pair}")
      string(REGEX REPLACE ".*=" "" value "${pair}")
      math(EXPR value "${value}")
      set(${names_kind}_${name} ${value})
    endforeach()
    if(rest MATCHES "\\)")
      set(mode header)
    endif()
  elseif(line MATCHES "^(MessageIdTypedef|LanguageNames|OutputBase)=")
    # Known header statements without effect on the table.
  elseif(line MATCHES "^MessageId=(0x[0-9A-Fa-f]+|[0-9]+)$")
    math(EXPR message_code "${CMAKE_MATCH_1}")
    set(message_severity "")
    set(message_facility "")
    set(message_symbol "")
    set(message_text "")
  elseif(line MATCHES "^Severity=([A-Za-z]+)$")
    set(message_severity ${CMAKE_MATCH_1})
  elseif(line MATCHES "^Facility=([A-Za-z]+)$")
    set(message_facility ${CMAKE_MATCH_1})
  elseif(line MATCHES "^SymbolicName=([A-Za-z0-9_]+)$")
    set(message_symbol ${CMAKE_MATCH_1})
  elseif(line MATCHES "^Language=English$")
    if(NOT DEFINED SeverityNames_${message_severity} OR NOT DEFINED FacilityNames_${message_facility})
      message(FATAL_ERROR "driver-resources: ${MC}: message ${message_symbol} names an unknown severity or facility")
    endif()
    # Severity in bits 30-31, facility in 16-27, the code below.
    math(EXPR message_id
         "(${SeverityNames_${message_severity}} << 30) | (${FacilityNames_${message_facility}} << 16) | ${message_code}"
         OUTPUT_FORMAT HEXADECIMAL)
    set(entry_${message_count}_id ${message_id})
    set(entry_${message_count}_symbol ${message_symbol})
    set(mode body)
  else()
    message(FATAL_ERROR "driver-resources: ${MC}: unexpected line: ${line}")
  endif()
endforeach()
if(NOT mode STREQUAL "header")
  message(FATAL_ERROR "driver-resources: ${MC}: the last message has no closing '.' line")
endif()

# ---------------------------------------------------------------------------------------------
# The resource script: the language, VERSIONINFO's numbers, its string table and translation.
read_lines("${RC}" rc_lines)
set(version_strings "")
foreach(line IN LISTS rc_lines)
  string(STRIP "${line}" line)
  if(line MATCHES "^FILEVERSION ([0-9]+),([0-9]+),([0-9]+),([0-9]+)$")
    set(file_version "${CMAKE_MATCH_1}, ${CMAKE_MATCH_2}, ${CMAKE_MATCH_3}, ${CMAKE_MATCH_4}")
  elseif(line MATCHES "^PRODUCTVERSION ([0-9]+),([0-9]+),([0-9]+),([0-9]+)$")
    set(product_version "${CMAKE_MATCH_1}, ${CMAKE_MATCH_2}, ${CMAKE_MATCH_3}, ${CMAKE_MATCH_4}")
  elseif(line MATCHES "^BLOCK \"([0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f])([0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f])\"$")
    set(string_language "0x${CMAKE_MATCH_1}")
    set(string_code_page "0x${CMAKE_MATCH_2}")
  elseif(line MATCHES "^VALUE \"([A-Za-z]+)\", \"([^\"]*)\"$")
    cxx_literal("${CMAKE_MATCH_2}" value)
    string(APPEND version_strings "    {\"${CMAKE_MATCH_1}\", \"${value}\"},\n")
  elseif(line MATCHES "^VALUE \"Translation\", (0x[0-9A-Fa-f]+), (0x[0-9A-Fa-f]+)$")
    set(translation "${CMAKE_MATCH_1}, ${CMAKE_MATCH_2}")
  endif()
endforeach()
foreach(required file_version product_version string_language translation)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "driver-resources: ${RC}: no ${required} found")
  endif()
endforeach()

# ---------------------------------------------------------------------------------------------
set(messages "")
math(EXPR last "${message_count} - 1")
foreach(index RANGE ${last})
  cxx_literal("${entry_${index}_text}" text)
  string(APPEND messages "    {${entry_${index}_id}u, \"${entry_${index}_symbol}\", \"${text}\"},\n")
endforeach()

file(RELATIVE_PATH mc_name "${CMAKE_CURRENT_LIST_DIR}/.." "${MC}")
file(RELATIVE_PATH rc_name "${CMAKE_CURRENT_LIST_DIR}/.." "${RC}")
set(header "// Generated from ${mc_name} and ${rc_name} by scripts/driver-resources.cmake. Do not edit.
#pragma once

#include <cstdint>
#include <string_view>

namespace driver_resources {

// The event-log message table (resource 1, language 1033), in the order of its source.
struct Message {
    uint32_t id;
    std::string_view symbolicName;
    std::string_view text;  // 8-bit text, each line ended by carriage return and line feed
};

inline constexpr uint32_t kMessageTableResource = 1;
inline constexpr uint16_t kMessageTableLanguage = 1033;

inline constexpr Message kMessages[] = {
${messages}};

// The table's entry for an event code, or null when the table has none.
constexpr const Message* FindMessage(uint32_t id)
{
    for (const Message& message : kMessages) {
        if (message.id == id) return &message;
    }
    return nullptr;
}

// The version resource.
struct VersionString {
    std::string_view name;
    std::string_view value;
};

inline constexpr uint16_t kFileVersion[4] = {${file_version}};
inline constexpr uint16_t kProductVersion[4] = {${product_version}};
inline constexpr uint16_t kStringTableLanguage = ${string_language};
inline constexpr uint16_t kStringTableCodePage = ${string_code_page};
inline constexpr uint16_t kTranslation[2] = {${translation}};
inline constexpr VersionString kVersionStrings[] = {
${version_strings}};

// A string of the version's string table by name, or empty.
constexpr std::string_view VersionText(std::string_view name)
{
    for (const VersionString& entry : kVersionStrings) {
        if (entry.name == name) return entry.value;
    }
    return {};
}

}  // namespace driver_resources
")
file(WRITE "${OUT}.new" "${header}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
