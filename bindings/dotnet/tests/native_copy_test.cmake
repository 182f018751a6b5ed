# Builds a small .NET Framework project with xbuild against Zarqo.targets
# and checks which ZarqoSDK.dll lands beside the application for each
# platform target. The two DLLs are stand-ins that say their bitness.
#   cmake -DTARGETS=bindings/dotnet/Zarqo.targets -DXBUILD=xbuild -DWORK=DIR -P native_copy_test.cmake
set(package ${WORK}/package)
set(app ${WORK}/app)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${package}/build/net462 ${app})
file(COPY_FILE ${TARGETS} ${package}/build/net462/Zarqo.targets)
foreach(rid win-x86 win-x64)
  file(WRITE ${package}/runtimes/${rid}/native/ZarqoSDK.dll "${rid}")
endforeach()
file(WRITE ${app}/App.cs "internal static class App { private static void Main() { } }\n")
file(WRITE ${app}/App.csproj [[<?xml version="1.0" encoding="utf-8"?>
<Project ToolsVersion="4.0" DefaultTargets="Build" xmlns="http://schemas.microsoft.com/developer/msbuild/2003">
  <PropertyGroup>
    <OutputType>Exe</OutputType>
    <AssemblyName>App</AssemblyName>
    <TargetFrameworkVersion>v4.6.2</TargetFrameworkVersion>
    <OutputPath>bin</OutputPath>
  </PropertyGroup>
  <ItemGroup><Compile Include="App.cs" /></ItemGroup>
  <Import Project="$(MSBuildToolsPath)\Microsoft.CSharp.targets" />
  <Import Project="..\package\build\net462\Zarqo.targets" />
</Project>
]])

# platform target; Prefer32Bit; the DLL expected beside App.exe
set(cases "x86|false|win-x86" "x64|false|win-x64" "AnyCPU|true|win-x86" "AnyCPU|false|win-x64" "x64|true|win-x64")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 platform)
  list(GET fields 1 prefer32)
  list(GET fields 2 expected)
  file(REMOVE_RECURSE ${app}/bin ${app}/obj)
  execute_process(
    COMMAND ${XBUILD} /nologo /v:quiet /p:PlatformTarget=${platform} /p:Prefer32Bit=${prefer32} App.csproj
    WORKING_DIRECTORY ${app} RESULT_VARIABLE failed OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(failed)
    message(FATAL_ERROR "xbuild failed for ${platform}:\n${log}")
  endif()
  set(copied "none")
  if(EXISTS ${app}/bin/ZarqoSDK.dll)
    file(READ ${app}/bin/ZarqoSDK.dll copied)
  endif()
  if(NOT copied STREQUAL expected)
    message(FATAL_ERROR "PlatformTarget ${platform}, Prefer32Bit ${prefer32}: got ${copied}, expected ${expected}")
  endif()
  message(STATUS "PlatformTarget ${platform}, Prefer32Bit ${prefer32}: ${copied}")
endforeach()
