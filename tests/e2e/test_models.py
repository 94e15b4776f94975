"""Model lists that come in pages, in the real Lumen against the mock provider: Google's and Anthropic's lists are
followed to their last page, and of Google's models only those that can chat are offered.

Run through tests/e2e/run (Xvfb and a private D-Bus session). LUMEN_BINARY names the program.
"""
import unittest

from test_chat import ChatCase


class PagedLists(ChatCase):
    @classmethod
    def env_for(cls, mock):
        return {'LUMEN_GOOGLE_BASE_URL': f'{mock.url}/v1beta', 'LUMEN_ANTHROPIC_BASE_URL': f'{mock.url}/v1'}

    def connect(self, provider, key):
        s = self.session
        s.click(f'[data-action="select-provider:{provider}"]')
        s.wait_for(f'return document.querySelector(".model-content").dataset.provider === "{provider}"')
        s.type_into(f'#key-{provider}', key)
        s.click(f'[data-action="save-key:{provider}"]')

    def test_every_page_is_listed_and_only_models_that_chat(self):
        self.mock.models = ['claude-mock-haiku', 'claude-mock-opus', 'claude-mock-sonnet']
        self.open_chat()
        self.open_picker()

        self.connect('google', 'course-google-key')
        self.wait_for_models('gemini-mock-flash', 'gemini-mock-pro')
        google = [r['path'] for r in self.mock.requests if r['path'].startswith('/v1beta/models')]
        self.assertEqual(google, ['/v1beta/models?pageSize=1000', '/v1beta/models?pageSize=1000&pageToken=2'])

        self.connect('anthropic', 'course-anthropic-key')
        self.wait_for_models('claude-mock-haiku', 'claude-mock-opus', 'claude-mock-sonnet')
        anthropic = [r['path'] for r in self.mock.requests if r['path'].startswith('/v1/models')]
        self.assertEqual(anthropic, ['/v1/models?limit=1000', '/v1/models?limit=1000&after_id=claude-mock-opus'])
        self.assertTrue(all(r['headers'].get('user-agent', '').startswith('Lumen/') for r in self.mock.requests))


if __name__ == '__main__':
    unittest.main()
