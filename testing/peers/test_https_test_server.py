"""The HTTP test server's lifetime: it serves until its stdin closes, never
ended by a clock, so a slow test keeps its server; --limit only bounds a
held answer's wait."""
import json
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))


class HttpsTestServerLifetimeTest(unittest.TestCase):
    def start(self, *arguments):
        server = subprocess.Popen([sys.executable, os.path.join(HERE, 'https_test_server.py'), *arguments],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(server.wait, 30)
        self.addCleanup(server.stdin.close)
        ports = json.loads(server.stdout.readline())
        return server, 'http://127.0.0.1:%d' % ports['http_port']

    def test_a_limit_already_passed_still_serves_until_stdin_closes(self):
        server, base = self.start('--limit', '0')
        for _ in range(2):
            with urllib.request.urlopen(base + '/status?code=200&body=up', timeout=30) as answer:
                self.assertEqual(answer.read(), b'up')
        server.stdin.close()
        self.assertEqual(server.wait(30), 0)

    def test_a_held_answer_waits_at_most_the_limit(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        routes = os.path.join(directory.name, 'routes.json')
        with open(routes, 'w', encoding='utf-8') as f:
            json.dump({'/held': {'status': 200, 'body': 'late',
                                 'hold_until': os.path.join(directory.name, 'never')}}, f)
        _, base = self.start('--limit', '0', '--routes', routes)
        with urllib.request.urlopen(base + '/held', timeout=30) as answer:
            self.assertEqual(answer.read(), b'late')

if __name__ == '__main__':
    unittest.main()
