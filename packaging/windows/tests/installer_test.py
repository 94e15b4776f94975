#!/usr/bin/env python3
"""The Windows installer and portable zip, tried as a student would, under Wine in a fresh prefix.

Builds both packages with CPack from the windows-cross build, installs silently without administrator rights,
checks where everything went, starts the installed lumen.exe, then uninstalls silently and checks that the
student's conversations and keys are still there.

Usage: installer_test.py BUILD_DIR CPACK WEBVIEW2_STANDIN
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

BUILD = Path(sys.argv.pop(1)).resolve() if len(sys.argv) > 1 else Path('build/windows-cross').resolve()
CPACK = sys.argv.pop(1) if len(sys.argv) > 1 else 'cpack'
# The stand-in WebView2 Runtime of the Windows end-to-end tests, whose driver this test borrows.
STANDIN = sys.argv.pop(1) if len(sys.argv) > 1 else None
sys.path.insert(0, str(Path(__file__).resolve().parents[3] / 'backend' / 'tests' / 'windows'))
import lumen_e2e  # noqa: E402


def wine_env(prefix):
    # No Mono or Gecko prompts while the fresh prefix is made: nothing here needs them.
    return dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG='-all', WINEDLLOVERRIDES='mscoree,mshtml=')


class InstallerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix='lumen-installer-'))
        out = cls.work / 'packages'
        subprocess.run([CPACK, '-G', 'NSIS;ZIP', '-B', str(out), '--config', str(BUILD / 'CPackConfig.cmake')],
                       cwd=BUILD, check=True, stdout=subprocess.DEVNULL)
        cls.installer = next(out.glob('Lumen-*-windows-x64.exe'))
        cls.zip = next(out.glob('Lumen-*-windows-x64.zip'))
        cls.prefix = cls.work / 'prefix'
        cls.env = wine_env(cls.prefix)
        subprocess.run(['wineboot', '-i'], env=cls.env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        subprocess.run(['wineserver', '-w'], env=cls.env, check=True)
        cls.user = cls.prefix / 'drive_c' / 'users' / os.environ.get('USER', 'root')
        if not cls.user.exists():
            cls.user = next(p for p in (cls.prefix / 'drive_c' / 'users').iterdir() if p.name != 'Public')

    @classmethod
    def tearDownClass(cls):
        subprocess.run(['wineserver', '-k'], env=cls.env, stderr=subprocess.DEVNULL)
        shutil.rmtree(cls.work, ignore_errors=True)

    def wine(self, *args, check=True, **kw):
        return subprocess.run(['wine', *args], env=self.env, check=check, capture_output=True, text=True,
                              timeout=120, **kw)

    def reg_query(self, key, value):
        result = self.wine('reg', 'query', key, '/v', value, check=False)
        if result.returncode != 0:
            return None
        for line in result.stdout.splitlines():
            parts = line.split(None, 2)
            if len(parts) == 3 and parts[0] == value:
                return parts[2].strip()
        return None

    def headless(self, exe, *commands):
        lines = ''.join(json.dumps({'id': i + 1, 'cmd': c, 'args': a}) + '\n' for i, (c, a) in enumerate(commands))
        result = self.wine(str(exe), '--headless', input=lines)
        answers = [json.loads(l) for l in result.stdout.splitlines() if l.startswith('{"id"')]
        return {a['id']: a for a in answers}

    def test_zip_holds_the_program_alone_in_a_folder_of_its_own(self):
        with zipfile.ZipFile(self.zip) as z:
            names = sorted(z.namelist())
        top = self.zip.name[:-len('.zip')]
        self.assertEqual(names, [f'{top}/README.txt', f'{top}/lumen.exe'])

    def test_the_signing_step_signs_the_program_the_installer_and_the_uninstaller(self):
        # A throwaway certificate, made here: a release names its own the same way.
        keys = self.work / 'signing'
        keys.mkdir()
        (keys / 'password').write_text('throwaway password\n')
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2',
                        '-subj', '/CN=Lumen test signing', '-addext', 'extendedKeyUsage=codeSigning',
                        '-keyout', str(keys / 'key.pem'), '-out', str(keys / 'cert.pem')],
                       check=True, capture_output=True)
        subprocess.run(['openssl', 'pkcs12', '-export', '-inkey', str(keys / 'key.pem'), '-in', str(keys / 'cert.pem'),
                        '-out', str(keys / 'cert.pfx'), '-passout', 'file:' + str(keys / 'password')],
                       check=True, capture_output=True)
        out = self.work / 'signed'
        env = dict(os.environ, LUMEN_SIGN_PKCS12=str(keys / 'cert.pfx'),
                   LUMEN_SIGN_PASSWORD_FILE=str(keys / 'password'))
        subprocess.run([CPACK, '-G', 'NSIS;ZIP', '-B', str(out), '--config', str(BUILD / 'CPackConfig.cmake')],
                       cwd=BUILD, env=env, check=True, stdout=subprocess.DEVNULL)

        def signed(program):
            return subprocess.run(['osslsigncode', 'verify', '-in', str(program), '-CAfile', str(keys / 'cert.pem')],
                                  capture_output=True, text=True).returncode == 0

        # What is built without a certificate is not signed.
        self.assertFalse(signed(self.installer))
        installer = next(out.glob('Lumen-*-windows-x64.exe'))
        self.assertTrue(signed(installer), 'the installer')
        portable = self.work / 'signed-portable'
        with zipfile.ZipFile(next(out.glob('Lumen-*-windows-x64.zip'))) as z:
            z.extractall(portable)
        self.assertTrue(signed(next(portable.glob('*/lumen.exe'))), "the zip's lumen.exe")

        # The uninstaller exists only once the installer has written it.
        folder = self.user / 'AppData' / 'Local' / 'Programs' / 'Lumen'
        self.wine(str(installer), '/S')
        subprocess.run(['wineserver', '-w'], env=self.env, check=True)
        self.assertTrue(signed(folder / 'lumen.exe'), 'the installed lumen.exe')
        self.assertTrue(signed(folder / 'uninstall.exe'), 'the uninstaller')
        self.wine(str(folder / 'uninstall.exe'), '/S')
        subprocess.run(['wineserver', '-w'], env=self.env, check=True)

    def test_install_run_uninstall(self):
        uninstall_key = r'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.kestrow.lumen'
        # A silent install: no administrator, no question; the missing WebView2 Runtime is only mentioned.
        self.wine(str(self.installer), '/S')
        subprocess.run(['wineserver', '-w'], env=self.env, check=True)
        folder = self.user / 'AppData' / 'Local' / 'Programs' / 'Lumen'
        exe = folder / 'lumen.exe'
        self.assertTrue(exe.is_file(), f'lumen.exe not in {folder}')
        self.assertTrue((folder / 'uninstall.exe').is_file())
        shortcut = self.user / 'AppData' / 'Roaming' / 'Microsoft' / 'Windows' / 'Start Menu' / 'Programs' / 'Lumen.lnk'
        self.assertTrue(shortcut.is_file(), 'no Start-menu shortcut')
        self.assertEqual(self.reg_query(uninstall_key, 'DisplayName'), 'Lumen')
        self.assertIn('uninstall.exe', self.reg_query(uninstall_key, 'UninstallString') or '')
        self.assertIn('/S', self.reg_query(uninstall_key, 'QuietUninstallString') or '')
        self.assertEqual(self.reg_query(uninstall_key, 'InstallLocation'), r'C:\users' + '\\' + self.user.name +
                         r'\AppData\Local\Programs\Lumen')
        # Nothing was written for all users.
        self.assertIsNone(self.reg_query(uninstall_key.replace('HKCU', 'HKLM'), 'DisplayName'))

        # The installed program starts as the desktop app, with a WebView2 Runtime registered the way Microsoft's
        # installer registers it, and navigates to its page.
        self.start_installed(exe)

        # The installed program runs: the student's data and a key, in the roaming folder and Credential Manager.
        answers = self.headless(exe, ('save_state', {'state': {'version': 1, 'conversations': []}}),
                                ('save_key', {'provider': 'openai', 'key': 'sk-installer-test-0123456789'}),
                                ('key_status', {}))
        self.assertIn('ok', answers[1], answers)
        self.assertIn('ok', answers[2], answers)
        data = self.user / 'AppData' / 'Roaming' / 'com.kestrow.lumen' / 'state.json'
        self.assertTrue(data.is_file())
        saved = data.read_bytes()

        self.wine(str(folder / 'uninstall.exe'), '/S')
        subprocess.run(['wineserver', '-w'], env=self.env, check=True)
        self.assertFalse(exe.exists())
        self.assertFalse(folder.exists(), 'the program folder is left behind')
        self.assertFalse(shortcut.exists())
        self.assertIsNone(self.reg_query(uninstall_key, 'DisplayName'))
        # The student's conversations and keys stay.
        self.assertEqual(data.read_bytes(), saved)
        keys = self.headless(self.zip_program(), ('key_status', {}))
        self.assertIn('ok', keys[1], keys)
        self.assertTrue(keys[1]['ok'].get('openai'), keys)

    def test_replacing_or_removing_a_running_lumen(self):
        folder = self.user / 'AppData' / 'Local' / 'Programs' / 'Lumen'
        exe = folder / 'lumen.exe'
        self.wine(str(self.installer), '/S')
        subprocess.run(['wineserver', '-w'], env=self.env, check=True)
        packaged = exe.read_bytes()
        # An older lumen.exe (bytes after the image change nothing of the program), running in the tray.
        exe.write_bytes(packaged + b'older build')
        with self.running(exe) as lumen:
            # A silent install over it: Lumen is asked to quit, has quit when the new files go in, and the
            # installer says nothing and succeeds.
            result = self.wine(str(self.installer), '/S')
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(lumen.wait_exit(timeout=60), 0, 'Lumen ended on its own, with its quit')
        subprocess.run(['wineserver', '-w'], env=self.env, check=True)
        self.assertEqual(exe.read_bytes(), packaged, 'the running program was replaced')

        with self.running(exe) as lumen:
            self.wine(str(folder / 'uninstall.exe'), '/S')
            self.assertEqual(lumen.wait_exit(timeout=60), 0, 'Lumen ended on its own, with its quit')
            subprocess.run(['wineserver', '-w'], env=self.env, check=True)
        self.assertFalse(exe.exists())
        self.assertFalse(folder.exists(), 'the program folder is left behind')

    def test_a_lumen_that_does_not_quit_fails_a_silent_install(self):
        folder = self.user / 'AppData' / 'Local' / 'Programs' / 'Lumen'
        exe = folder / 'lumen.exe'
        self.wine(str(self.installer), '/S')
        subprocess.run(['wineserver', '-w'], env=self.env, check=True)
        exe.write_bytes(exe.read_bytes() + b'older build')
        before = exe.read_bytes()
        with self.running(exe) as lumen:
            # Hung: its window never answers the request to quit.
            os.kill(lumen.process.pid, signal.SIGSTOP)
            try:
                installing = self.wine(str(self.installer), '/S', check=False)
                # In place (_?=), as a script that wants the uninstaller's exit code runs it: otherwise it hands
                # over to a copy of itself and answers at once.
                removing = self.wine(str(folder / 'uninstall.exe'), '/S', '_?=' + self.windows_path(folder),
                                     check=False)
            finally:
                os.kill(lumen.process.pid, signal.SIGCONT)
            self.assertEqual(installing.returncode, 2, installing.stderr)
            self.assertIn('Lumen is still running and did not quit, so it was not installed', installing.stderr)
            self.assertEqual(removing.returncode, 2, removing.stderr)
            self.assertIn('Lumen is still running and did not quit, so it was not removed', removing.stderr)
            self.assertEqual(exe.read_bytes(), before, 'files of a running Lumen were replaced or removed')
            self.assertIsNone(lumen.process.poll(), 'the hung Lumen was ended, not asked')
        self.wine(str(folder / 'uninstall.exe'), '/S')
        subprocess.run(['wineserver', '-w'], env=self.env, check=True)

    def windows_path(self, path):
        return 'C:\\' + str(path.relative_to(self.prefix / 'drive_c')).replace('/', '\\')

    def running(self, exe):
        """The installed lumen.exe as the desktop app on the stand-in runtime, closed (if still running) at the
        end of the block."""
        test = self

        class Running:
            def __enter__(self):
                test.use_standin(exe)
                self.lumen = lumen_e2e.Lumen(program=str(exe))
                self.lumen.ready()
                return self.lumen

            def __exit__(self, *failure):
                self.lumen.close()
                test.restore_prefix()

        return Running()

    def use_standin(self, exe):
        self.assertTrue(STANDIN and Path(STANDIN).is_file(), 'the stand-in runtime is built')
        self.saved_prefix = os.environ.get('WINEPREFIX')
        os.environ.update(WINEPREFIX=str(self.prefix), WINEDEBUG='-all')
        lumen_e2e.OPTIONS = lumen_e2e.argparse.Namespace(wine='wine', lumen=str(exe), runtime=STANDIN)
        lumen_e2e.register_runtime()

    def restore_prefix(self):
        if self.saved_prefix is None:
            os.environ.pop('WINEPREFIX', None)
        else:
            os.environ['WINEPREFIX'] = self.saved_prefix

    def start_installed(self, exe):
        self.assertTrue(STANDIN and Path(STANDIN).is_file(), 'the stand-in runtime is built')
        saved_prefix = os.environ.get('WINEPREFIX')
        os.environ.update(WINEPREFIX=str(self.prefix), WINEDEBUG='-all')
        lumen_e2e.OPTIONS = lumen_e2e.argparse.Namespace(wine='wine', lumen=str(exe), runtime=STANDIN)
        try:
            lumen_e2e.register_runtime()
            lumen = lumen_e2e.Lumen(program=str(exe))
            try:
                lumen.ready()
                window = lumen.window()
                self.assertTrue(window['visible'] and window['topmost'], window)
            finally:
                lumen.close()
            subprocess.run(['wineserver', '-w'], env=self.env, check=True, timeout=120)
        finally:
            if saved_prefix is None:
                os.environ.pop('WINEPREFIX', None)
            else:
                os.environ['WINEPREFIX'] = saved_prefix

    def zip_program(self):
        target = self.work / 'portable'
        if not target.exists():
            with zipfile.ZipFile(self.zip) as z:
                z.extractall(target)
        return next(target.glob('*/lumen.exe'))


if __name__ == '__main__':
    unittest.main(verbosity=2)
