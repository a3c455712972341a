"""The Windows program file's resources, checked and compiled here so they cannot rot: the manifest's
settings, the icon written from the program's own drawing, and the resource script through the MinGW
resource compiler.

Usage: test_windows_resources.py RESOURCES_DIR GENERATED_DIR MAKE_ICON
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

RESOURCES = GENERATED = MAKE_ICON = None
ASM = "{urn:schemas-microsoft-com:asm.v1}"
ASM3 = "{urn:schemas-microsoft-com:asm.v3}"


class WindowsResources(unittest.TestCase):
    def test_manifest_settings(self):
        root = ET.parse(os.path.join(GENERATED, "qarvel.manifest")).getroot()
        identity = root.find(ASM + "assemblyIdentity").attrib
        self.assertEqual(identity, {"name": "Qarvel媒体播放器", "version": "1.0.0.0", "processorArchitecture": "*",
                                    "type": "win32"})
        self.assertEqual(root.find(ASM + "description").text, "Qarvel媒体播放器")
        controls = root.find(ASM + "dependency/" + ASM + "dependentAssembly/" + ASM + "assemblyIdentity").attrib
        self.assertEqual((controls["name"], controls["version"]), ("Microsoft.Windows.Common-Controls", "6.0.0.0"))
        level = root.find(".//" + ASM3 + "requestedExecutionLevel").attrib
        self.assertEqual(level, {"level": "asInvoker", "uiAccess": "false"})
        systems = root.findall(".//{urn:schemas-microsoft-com:compatibility.v1}supportedOS")
        self.assertEqual(len(systems), 5)  # Vista, 7, 8, 8.1, 10
        settings = {e.tag.split("}")[1]: e.text for e in root.find(".//" + ASM3 + "windowsSettings")}
        self.assertEqual(settings, {"dpiAware": "True", "longPathAware": "false", "activeCodePage": "UTF-8"})

    def test_icon_and_resource_script_compile(self):
        with tempfile.TemporaryDirectory() as work:
            icon = os.path.join(work, "qarvel.ico")
            env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
            subprocess.run([MAKE_ICON, icon], check=True, env=env)
            with open(icon, "rb") as f:
                data = f.read()
            reserved, kind, count = struct.unpack_from("<HHH", data)
            self.assertEqual((reserved, kind, count), (0, 1, 5))
            sizes = []
            for i in range(count):
                width, height, _, _, planes, bits, length, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
                png = data[offset:offset + length]
                self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
                self.assertEqual(struct.unpack_from(">II", png, 16), (width, height))
                self.assertEqual((planes, bits), (1, 32))
                sizes.append(width)
            self.assertEqual(sizes, [128, 96, 64, 48, 32])

            # No MinGW C compiler is needed: the host's preprocessor reads the script.
            out = os.path.join(work, "qarvel.res.o")
            subprocess.run(["x86_64-w64-mingw32-windres", "--preprocessor=cpp", "-I", work, "-I", GENERATED, "-I", RESOURCES,
                            "-i", os.path.join(RESOURCES, "qarvel.rc"), "-O", "coff", "-o", out], check=True)
            sections = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", out], check=True,
                                      capture_output=True, text=True).stdout
            self.assertIn(".rsrc", sections)
            with open(out, "rb") as f:
                compiled = f.read()
            self.assertIn("Qarvel媒体播放器".encode(), compiled)  # the manifest went in as written
            self.assertIn("MAINICON".encode("utf-16-le"), compiled)


if __name__ == "__main__":
    RESOURCES, GENERATED, MAKE_ICON = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
